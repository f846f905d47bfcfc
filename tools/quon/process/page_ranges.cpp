#include "process/page_ranges.h"

#include <algorithm>
#include <numeric>
#include <string>

namespace kestrin::dovrel::quon::tool {
namespace {

// "1-3,5,7-8" for the increasing pages [first, last).
std::string ListText(std::vector<int>::const_iterator first,
                     std::vector<int>::const_iterator last) {
  std::string text;
  while (first != last) {
    auto end = first + 1;
    while (end != last && *end == *(end - 1) + 1) ++end;
    if (!text.empty()) text += ',';
    text += std::to_string(*first);
    if (end - first > 1) {
      text += '-';
      text += std::to_string(*(end - 1));
    }
    first = end;
  }
  return text;
}

}  // namespace

std::vector<PageList> SplitPages(const std::optional<PageList>& asked, int documentPages,
                                 int parts) {
  std::vector<int> pages;
  if (asked) {
    pages = asked->pagesOf(documentPages);
  } else {
    pages.resize(static_cast<std::size_t>(std::max(documentPages, 0)));
    std::iota(pages.begin(), pages.end(), 1);
  }
  const std::size_t count = std::min(pages.size(), static_cast<std::size_t>(std::max(parts, 1)));
  std::vector<PageList> runs;
  auto first = pages.cbegin();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = pages.size() / count + (i < pages.size() % count ? 1 : 0);
    runs.push_back(PageList::Parse(ListText(first, first + static_cast<std::ptrdiff_t>(length))));
    first += static_cast<std::ptrdiff_t>(length);
  }
  return runs;
}

}  // namespace kestrin::dovrel::quon::tool
