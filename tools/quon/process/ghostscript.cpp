/*
 * Prepares and runs Ghostscript on a user's document: finds the program, checks the document's
 * type by its first bytes, builds the command line for rendering and counts the pages of a PDF.
 * The rendering arguments and the page count query name the document by the path the sandbox gives
 * it. Raster goes to standard output, and messages and page sizes to standard error.
 */
#include "process/ghostscript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "process/child_process.h"
#include "process/ghostscript_sandbox.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// How long Ghostscript may take to count a document's pages.
constexpr auto kCountDeadline = std::chrono::seconds(120);

// The page device's EndPage procedure, Ghostscript's own rule (a page is transmitted unless the
// device is being replaced) plus a line on standard error for every page it transmits, with the
// device's size in pixels, before the page's raster is written.
std::string PageSizeReport(const std::string& marker) {
  // Writes the marker, the width and the height on a line of their own, such as MARKER 4960 7016;
  // the leading newline ends any unfinished message before it. The dup before the if leaves the
  // boolean that EndPage must return. The marker is put into a PostScript string unescaped, so it
  // must hold no parentheses or backslashes.
  return "<< /EndPage { exch pop 2 ne dup { currentdevice getdeviceprops >> /HWSize get "
         "aload pop exch (%stderr) (w) file dup (\\n" +
         marker +
         " ) writestring dup 3 -1 roll 20 string cvs writestring dup ( ) writestring dup 3 -1 "
         "roll 20 string cvs writestring dup (\\n) writestring flushfile } if } bind >> "
         "setpagedevice";
}

// A PostScript string of the text: its delimiters and backslashes escaped.
std::string PostScriptString(const std::string& text) {
  // A name such as a(1).pdf becomes (a\(1\).pdf).
  std::string quoted = "(";
  for (const char c : text) {
    if (c == '(' || c == ')' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + ")";
}

}  // namespace

std::string FindGhostscript() {
  if (std::optional<std::string> program = FindProgram("gs")) return *program;
  throw std::runtime_error(
      "Ghostscript (gs) is not installed, or not in PATH: install the Debian package "
      "ghostscript (apt-get install ghostscript)");
}

Document CheckDocument(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before its type can be
  // checked; O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat info {};
  char head[8] = {};
  const bool inspected = ::fstat(fd, &info) == 0;
  const bool regular = inspected && S_ISREG(info.st_mode);
  // Stays -1 for anything but a regular file. Each test below compares n first, so a short or
  // unreadable file matches no signature.
  const ssize_t n = regular ? ::pread(fd, head, sizeof head, 0) : -1;
  ::close(fd);
  if (!regular) throw std::runtime_error(path + " is not a regular file");
  const bool pdf = n >= 5 && std::memcmp(head, "%PDF-", 5) == 0;
  const bool postscript = n >= 2 && std::memcmp(head, "%!", 2) == 0;
  const bool eps = n >= 4 && std::memcmp(head, "\xc5\xd0\xd3\xc6", 4) == 0;
  if (!pdf && !postscript && !eps) {
    throw std::runtime_error(path +
                             " is not a PDF or PostScript document (it starts neither "
                             "with %PDF- nor with %!)");
  }
  // The path returned is absolute with symbolic links resolved, so it does not depend on the
  // working directory. What matched as eps is handled as POSTSCRIPT.
  return {std::filesystem::canonical(path).string(),
          pdf ? DocumentKind::PDF : DocumentKind::POSTSCRIPT};
}

std::vector<std::string> RenderArguments(const RenderOptions& render,
                                         const GhostscriptSandbox& sandbox,
                                         const std::string& marker) {
  std::vector<std::string> args = {
      "-q",
      "-dBATCH",
      "-dNOPAUSE",
      "-sstdout=%stderr",  // what the document prints must not mix with the raster
      render.bitsPerSample == 1 ? "-sDEVICE=bitcmyk" : "-sDEVICE=pamcmyk32",
      "-r" + std::to_string(render.resolution),
  };
  if (render.pages) args.push_back("-sPageList=" + render.pages->text());
  args.push_back("-sOutputFile=-");
  // The bitcmyk raster is bare samples with no header, so its reader needs the size from the
  // report; a PAM image carries its own width and height.
  if (render.bitsPerSample == 1) {
    args.push_back("-c");
    args.push_back(PageSizeReport(marker));
  }
  // Also ends the PostScript that -c began; without it the document's path would be read as more
  // code.
  args.push_back("-f");
  args.push_back(sandbox.document());
  return args;
}

std::optional<int> PdfPageCount(const GhostscriptSandbox& sandbox, std::string& messages) {
  const std::string query =
      PostScriptString(sandbox.document()) + " (r) file runpdfbegin pdfpagecount = quit";
  const ChildResult result =
      RunSandboxed(sandbox.command({"-q", "-dNODISPLAY", "-dBATCH", "-dNOPAUSE", "-c", query}),
                   sandbox.environment(), kCountDeadline);
  messages = result.err;
  // Takes the last word of the output, as the document may cause other text before it: from a line
  // "note" followed by a line "12", end is 6, begin is 5 and the number is "12".
  std::size_t end = result.out.find_last_not_of("\n ");
  // A run killed at the deadline ends here too, with exit code 128 + 9 = 137.
  if (result.exitCode != 0 || end == std::string::npos) {
    messages += result.out;
    return std::nullopt;
  }
  std::size_t begin = result.out.find_last_of("\n ", end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  const std::string number = result.out.substr(begin, end - begin + 1);
  // Nine digits at most, so the value fits an int and stoi cannot throw.
  if (number.empty() || number.size() > 9 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    messages += result.out;
    return std::nullopt;
  }
  const int pages = std::stoi(number);
  // A count of 0 is treated as no count, so a caller that gets a value can rely on at least one
  // page.
  if (pages == 0) return std::nullopt;
  return pages;
}

}  // namespace kestrin::dovrel::quon::tool
