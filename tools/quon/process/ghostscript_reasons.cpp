/*
 * Boils the interpreter's raw output down to a few lines fit for an error report.
 * GhostscriptReasons() walks the text line by line: it skips indented dump lines, strips stars and
 * the program's name, drops noise, and counts repeats in a list ordered by first appearance. The
 * list is cut to its limits only at the end, so the counts cover the whole text. GhostscriptSaid()
 * joins the result into the tail of a message.
 */
#include "process/ghostscript_reasons.h"

#include <utility>

namespace kestrin::dovrel::quon::tool {
namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string Trimmed(const std::string& line) {
  // Stars go together with blanks, so a line made only of them comes out empty and the caller
  // skips it.
  const std::size_t begin = line.find_first_not_of(" \t*");
  if (begin == std::string::npos) return "";
  std::size_t end = line.find_last_not_of(" \t*");
  return line.substr(begin, end - begin + 1);
}

// A line that says nothing of the cause: a banner, advice, a consequence, the interpreter's
// state.
bool Noise(const std::string& line) {
  // These are matched against the start of a line already trimmed and freed of the program's name.
  // The banner entry still matches because a banner without ": " passes through WithoutProgram()
  // whole.
  static const char* const kNoise[] = {"Output may be incorrect",
                                       "Could not draw this page at all",
                                       "GPL Ghostscript 1",
                                       "Copyright (C)",
                                       "This software is supplied",
                                       "see the file COPYING",
                                       "Processing pages",
                                       "This file had errors that were repaired",
                                       "Please notify the author",
                                       "file that it does",
                                       "specification.",
                                       "The following errors were encountered",
                                       "Current allocation mode",
                                       "Current file position",
                                       "Last OS error",
                                       "Unable to open the initial device",
                                       "Unrecoverable error: stackunderflow in .quit"};
  for (const char* noise : kNoise) {
    if (StartsWith(line, noise)) return true;
  }
  // A bare progress line such as "Page 12" is noise; with other text after the number, the search
  // from index 5 finds a character that is no digit and the line is kept.
  return StartsWith(line, "Page ") && line.find_first_not_of("0123456789", 5) == std::string::npos;
}

// "GPL Ghostscript 10.00.0: *** Bad PageList: Must be increasing order. ***" and
// "GPL Ghostscript 10.00.0: Unrecoverable error, exit code 1": the message after the program.
std::string WithoutProgram(const std::string& line) {
  if (!StartsWith(line, "GPL Ghostscript ") && !StartsWith(line, "Ghostscript ")) return line;
  // The first ": " is the one after the version; the message may hold others, as "Bad PageList:
  // Must be" does.
  const std::size_t colon = line.find(": ");
  return colon == std::string::npos ? line : Trimmed(line.substr(colon + 2));
}

}  // namespace

std::vector<std::string> GhostscriptReasons(const std::string& messages) {
  std::vector<std::pair<std::string, int>> lines;
  bool inDump = false;  // the indented lines after "Operand stack:" and its kind
  std::size_t start = 0;
  while (start < messages.size()) {
    std::size_t end = messages.find('\n', start);
    if (end == std::string::npos) end = messages.size();
    const std::string raw = messages.substr(start, end - start);
    start = end + 1;
    // The test needs the raw line, since trimming would remove the indent that marks a dump. The
    // first line that is not indented ends the dump and is then handled like any other, so it may
    // open the next one.
    if (inDump && (raw.empty() || raw[0] == ' ' || raw[0] == '\t')) continue;
    inDump = false;
    const std::string line = WithoutProgram(Trimmed(raw));
    if (line.empty()) continue;
    if (line == "Operand stack:" || line == "Execution stack:" || line == "Dictionary stack:") {
      inDump = true;
      continue;
    }
    if (Noise(line)) continue;
    // Shortcut for a run of the same line: 43 in a row make one entry with the count 43, without
    // searching the list each time.
    if (!lines.empty() && lines.back().first == line) {
      ++lines.back().second;
      continue;
    }
    bool seen = false;
    for (auto& [text, times] : lines) {
      if (text == line) {
        ++times;
        seen = true;
      }
    }
    if (!seen) lines.emplace_back(line, 1);
  }
  // A consequence is said only when nothing before it gives the reason.
  if (lines.size() > 1) {
    std::erase_if(lines, [](const auto& entry) {
      return StartsWith(entry.first, "No pages will be processed") ||
             StartsWith(entry.first, "Unrecoverable error, exit code");
    });
  }
  std::vector<std::string> reasons;
  for (const auto& [text, times] : lines) {
    if (reasons.size() == kMaxReasons) break;
    // The count is added after the cut, so a long line does not lose it.
    std::string reason = text.substr(0, kMaxLine);
    if (times > 1) reason += " (" + std::to_string(times) + " times)";
    reasons.push_back(std::move(reason));
  }
  return reasons;
}

std::string GhostscriptSaid(const std::string& messages) {
  std::string text;
  for (const std::string& reason : GhostscriptReasons(messages)) {
    text += text.empty() ? "\nGhostscript said: " : "\n  ";
    text += reason;
  }
  return text;
}

}  // namespace kestrin::dovrel::quon::tool
