#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace quon_test {

// Whether the cells match line from pos on (see HasLine).
inline bool CellsMatch(const std::string& line, std::size_t pos,
                       const std::vector<std::string>& cells, std::size_t cell) {
  if (cell == cells.size()) return true;
  if (cells[cell] == "*") {
    for (std::size_t from = pos; from <= line.size(); ++from) {
      const std::size_t found = line.find(cells[cell + 1], from);
      if (found == std::string::npos) return false;
      if (CellsMatch(line, found, cells, cell + 1)) return true;
      from = found;
    }
    return false;
  }
  while (pos < line.size() && line[pos] == ' ') ++pos;
  if (cells[cell] == "$") return pos == line.size();
  if (line.compare(pos, cells[cell].size(), cells[cell]) != 0) return false;
  return CellsMatch(line, pos + cells[cell].size(), cells, cell + 1);
}

// True when some line of text begins (after white space) with the cells in order, separated
// only by white space. A "*" cell lets any text come before the next cell; a final "$" cell
// requires the line to end there. Matches table rows without caring for column widths.
inline bool HasLine(const std::string& text, const std::vector<std::string>& cells) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (CellsMatch(line, 0, cells, 0)) return true;
  }
  return false;
}

// text with every "$DIR" replaced by dir.
inline std::string WithDir(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR", at)) {
    text.replace(at, 4, dir);
    at += dir.size();
  }
  return text;
}

}  // namespace quon_test
