/*
 * Parses the pages a user asks for into ranges and answers questions about them. Parse() accepts
 * only strictly increasing ranges that do not overlap, and the other methods build on that:
 * count() can add up lengths and pagesOf() can append pages without sorting or looking for
 * duplicates. A range without a last page runs to the document's end, and can only be the final
 * one.
 */
#include "process/page_list.h"

#include <algorithm>

#include "cli/exit_status.h"

namespace kestrin::dovrel::quon::tool {

PageList PageList::Parse(const std::string& text) {
  const auto fail = [&text](const std::string& why) {
    throw UsageError("--pages: '" + text.substr(0, 64) + "' " + why);
  };
  const std::string shape = "is not a page list such as 1,3,5-7 or 4-";
  if (text.empty() || text.size() > 256) fail(shape);
  PageList list;
  list.text_ = text;
  std::size_t i = 0;
  const auto number = [&](bool required) -> std::optional<int> {
    const std::size_t begin = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == begin) {
      if (required) fail(shape);
      return std::nullopt;
    }
    // More than six digits become 0 and are refused by the next test, so std::stoi() cannot go out
    // of range.
    const int value = i - begin > 6 ? 0 : std::stoi(text.substr(begin, i - begin));
    if (value < 1) fail(shape);
    return value;
  };
  for (;;) {
    Range range;
    // A required number throws when it is missing, so the result can be dereferenced. This also
    // refuses a comma at the end.
    range.first = *number(true);
    range.last = range.first;
    if (i < text.size() && text[i] == '-') {
      ++i;
      range.last = number(false);
    }
    if (range.last && *range.last < range.first) {
      fail("runs backwards (" + std::to_string(range.first) + "-" + std::to_string(*range.last) +
           "): pages are printed in increasing order");
    }
    if (!list.ranges_.empty()) {
      const Range& before = list.ranges_.back();
      // A repeated page fails as well: in "5-7,7" the 7 is not above the last page before it.
      if (!before.last || range.first <= *before.last) {
        fail("is not in increasing order (page " + std::to_string(range.first) +
             " comes after pages up to " +
             (before.last ? std::to_string(*before.last) : std::string("the end")) + ")");
      }
    }
    list.ranges_.push_back(range);
    if (i == text.size()) return list;
    if (text[i] != ',') fail(shape);
    ++i;
  }
}

bool PageList::contains(int page) const {
  for (const Range& range : ranges_) {
    if (page >= range.first && (!range.last || page <= *range.last)) return true;
  }
  return false;
}

std::optional<int> PageList::count() const {
  int pages = 0;
  for (const Range& range : ranges_) {
    // An open range has no length until the document's page count is known.
    if (!range.last) return std::nullopt;
    pages += *range.last - range.first + 1;
  }
  return pages;
}

std::vector<int> PageList::pagesOf(int documentPages) const {
  std::vector<int> pages;
  for (const Range& range : ranges_) {
    // Pages past the document's end are dropped: "1,3,5-7" in 6 pages gives 1, 3, 5, 6, and a
    // range that starts beyond the end gives none.
    const int last = std::min(range.last.value_or(documentPages), documentPages);
    for (int page = range.first; page <= last; ++page) pages.push_back(page);
  }
  return pages;
}

int PageList::highest() const {
  // Needs at least one range, which a list returned by Parse() has. For an open range the answer
  // is its first page: 4 for "1,4-".
  const Range& last = ranges_.back();
  return last.last ? *last.last : last.first;
}

}  // namespace kestrin::dovrel::quon::tool
