#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon::tool {

// A list of pages to print, as Ghostscript's PageList takes it: page numbers from 1 and ranges
// ("5-7", "4-" to the end), separated by commas, in increasing order without overlaps. A value.
class PageList {
 public:
  // Throws UsageError ("--pages: ...") for text that is not such a list, naming what is wrong.
  static PageList Parse(const std::string& text);

  const std::string& text() const { return text_; }
  bool contains(int page) const;
  // The number of pages the list names, or nothing when it runs to the end of the document.
  std::optional<int> count() const;
  // The first page the list names.
  int first() const { return ranges_.front().first; }
  // The highest page number the list names (the start of a range to the end counts).
  int highest() const;
  // The pages the list names in a document of `documentPages` pages, in increasing order.
  std::vector<int> pagesOf(int documentPages) const;

 private:
  struct Range {
    int first = 0;
    std::optional<int> last;  // none: to the end
  };
  std::string text_;
  std::vector<Range> ranges_;
};

}  // namespace kestrin::dovrel::quon::tool
