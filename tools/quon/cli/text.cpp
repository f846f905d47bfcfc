/*
 * Formats numbers, sizes, rates and id lists for people to read, and lays out text tables. The
 * size, rate and ratio functions all print through FormatFixed. TextTable fixes its column count
 * from the heading, and render() relies on every row having that many cells.
 */
#include "cli/text.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace kestrin::dovrel::quon::tool {

std::string FormatFixed(double value, int digits) {
  // snprintf cuts longer text at 63 characters instead of writing past the buffer.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string FormatBytes(std::int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024 && bytes > -1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = -1;
  // 1342177280 is divided three times, to 1.25, and unit ends at 2: "1.25 GiB". Larger values stay
  // in TiB, the last unit.
  while ((value >= 1024.0 || value <= -1024.0) && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return FormatFixed(value, value < 10 ? 2 : 1) + " " + kUnits[unit];
}

std::string FormatRate(std::int64_t bytes, double seconds) {
  if (seconds <= 0) return "-";
  return FormatBytes(static_cast<std::int64_t>(static_cast<double>(bytes) / seconds)) + "/s";
}

std::string FormatRatio(std::int64_t size, std::int64_t stored) {
  if (stored <= 0) return "-";
  const double ratio = static_cast<double>(size) / static_cast<double>(stored);
  return FormatFixed(ratio, ratio < 10 ? 2 : 1) + " : 1";
}

std::string FormatIds(std::vector<int> ids) {
  if (ids.empty()) return "none";
  std::sort(ids.begin(), ids.end());
  std::ostringstream text;
  for (std::size_t i = 0; i < ids.size();) {
    // j moves to the end of the run that starts at i: 5, 2, 4 sorts to 2, 4, 5 and prints "2,
    // 4-5". The comparison is made in long long so that the largest int plus one does not
    // overflow.
    std::size_t j = i;
    while (j + 1 < ids.size() && static_cast<long long>(ids[j + 1]) == ids[j] + 1LL) ++j;
    if (i > 0) text << ", ";
    text << ids[i];
    if (j > i) text << "-" << ids[j];
    i = j + 1;
  }
  return text.str();
}

TextTable::TextTable(std::vector<std::string> heading, std::vector<bool> rightAligned)
    : rightAligned_(std::move(rightAligned)) {
  // Columns without a mark are left-aligned, and render() can index a mark for each column.
  rightAligned_.resize(heading.size(), false);
  rows_.push_back(std::move(heading));
}

void TextTable::addRow(std::vector<std::string> cells) {
  // Short rows gain empty cells and long ones lose the excess, which keeps render() within widths.
  cells.resize(rows_.front().size());
  rows_.push_back(std::move(cells));
}

std::string TextTable::render() const {
  std::vector<std::size_t> widths(rows_.front().size(), 0);
  for (const auto& row : rows_) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::ostringstream text;
  for (const auto& row : rows_) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string pad(widths[c] - row[c].size(), ' ');
      if (c > 0) line += "  ";
      line += rightAligned_[c] ? pad + row[c] : row[c] + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text << line << "\n";
  }
  return text.str();
}

}  // namespace kestrin::dovrel::quon::tool
