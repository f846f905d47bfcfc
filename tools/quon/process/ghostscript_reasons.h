#pragma once

#include <string>
#include <vector>

namespace kestrin::dovrel::quon::tool {

// The lines of Ghostscript's messages that give a reason, in order, for a report: its errors
// ("Error: /undefined in nosuch", "Catalog dictionary not located in file, unable to proceed",
// "Bad PageList: Must be increasing order.") without the stars and banners around them; the
// noise left out (banners, "Output may be incorrect.", the interpreter's stack dumps, the repair
// advice, consequences such as "No pages will be processed" when a reason came before); a line
// said again counted instead ("Error: page not found. (43 times)"); at most kMaxReasons lines of
// at most kMaxLine characters.
inline constexpr std::size_t kMaxReasons = 8;
inline constexpr std::size_t kMaxLine = 200;
std::vector<std::string> GhostscriptReasons(const std::string& messages);

// The reasons as a report's tail: "\nGhostscript said: LINE\n  LINE...", or "" for none.
std::string GhostscriptSaid(const std::string& messages);

}  // namespace kestrin::dovrel::quon::tool
