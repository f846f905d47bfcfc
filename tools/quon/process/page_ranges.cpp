/*
 * Turns the wanted pages into page numbers, deals them round-robin into hands and writes each hand
 * as list text for PageList::Parse. Seven pages in 3 parts give "1,4,7", "2,5" and "3,6"; in 1
 * part, "1-7".
 */
#include "process/page_ranges.h"

#include <algorithm>
#include <numeric>
#include <string>

namespace kestrin::dovrel::quon::tool {
namespace {

// "1-3,5,7-8" for increasing pages.
std::string ListText(const std::vector<int>& pages) {
  std::string text;
  for (std::size_t first = 0; first < pages.size();) {
    // `end` stops one past the run of consecutive pages: 1,2,3,5 gives "1-3", then "5".
    std::size_t end = first + 1;
    while (end < pages.size() && pages[end] == pages[end - 1] + 1) ++end;
    if (!text.empty()) text += ',';
    text += std::to_string(pages[first]);
    if (end - first > 1) {
      text += '-';
      text += std::to_string(pages[end - 1]);
    }
    first = end;
  }
  return text;
}

}  // namespace

std::vector<PageList> DealPages(const std::optional<PageList>& asked, int documentPages,
                                int parts) {
  std::vector<int> pages;
  if (asked) {
    pages = asked->pagesOf(documentPages);
  } else {
    pages.resize(static_cast<std::size_t>(std::max(documentPages, 0)));
    std::iota(pages.begin(), pages.end(), 1);
  }
  // Never more hands than pages, so none is empty; with no pages the dealing loop, and its modulo
  // by zero, never runs.
  const std::size_t count = std::min(pages.size(), static_cast<std::size_t>(std::max(parts, 1)));
  std::vector<std::vector<int>> dealt(count);
  for (std::size_t i = 0; i < pages.size(); ++i) dealt[i % count].push_back(pages[i]);
  std::vector<PageList> lists;
  for (const std::vector<int>& hand : dealt) lists.push_back(PageList::Parse(ListText(hand)));
  return lists;
}

}  // namespace kestrin::dovrel::quon::tool
