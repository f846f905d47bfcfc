#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon::tool {

// "0 B", "512 B", "34.8 MiB", "1.25 GiB".
std::string FormatBytes(std::int64_t bytes);
// "1.21 GiB/s"; "-" for a rate that was not measured (seconds <= 0).
std::string FormatRate(std::int64_t bytes, double seconds);
// "22.6 : 1"; "-" when stored is 0.
std::string FormatRatio(std::int64_t size, std::int64_t stored);
// A number with the given digits after the point.
std::string FormatFixed(double value, int digits);
// "1-8" for a run of consecutive ids, "1, 3, 7-9" otherwise; "none" when empty.
std::string FormatIds(std::vector<int> ids);

// A table of text cells printed with aligned columns: the first row is the heading, numbers
// (cells of the columns marked right-aligned) line up on the right. A value.
class TextTable {
 public:
  explicit TextTable(std::vector<std::string> heading, std::vector<bool> rightAligned = {});
  void addRow(std::vector<std::string> cells);
  std::string render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
  std::vector<bool> rightAligned_;
};

}  // namespace kestrin::dovrel::quon::tool
