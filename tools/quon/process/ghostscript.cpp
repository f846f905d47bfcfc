/*
 * Prepares a Ghostscript run without starting it. The program is searched for in PATH, the page
 * list and the document are checked before they are used, and the results go into an argument
 * vector. GhostscriptArguments checks nothing itself, so the options must hold a page list and a
 * path that have already passed the checks.
 */
#include "process/ghostscript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cli/exit_status.h"

namespace kestrin::dovrel::quon::tool {

std::string FindGhostscript() {
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = directories.find(':', start);
    // For the last entry end is npos, and substr cuts the oversized length to what is left.
    const std::string directory = directories.substr(start, end - start);
    if (!directory.empty()) {
      const std::string candidate = directory + "/gs";
      struct stat info {};
      // Directories usually have the execute bit too, so access alone would accept a directory
      // named gs.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw std::runtime_error(
      "Ghostscript (gs) is not installed, or not in PATH: install the Debian package "
      "ghostscript (apt-get install ghostscript)");
}

void CheckPageList(const std::string& pages) {
  const auto fail = [&pages] {
    throw UsageError("--pages: '" + pages.substr(0, 64) +
                     "' is not a page list such as 1,3,5-7 or 4-");
  };
  if (pages.empty() || pages.size() > 256) fail();
  std::size_t i = 0;
  // Moves i past a run of digits. A missing number is an error only when required: "4-" may leave
  // out its end, but "-4" may not leave out its start.
  const auto number = [&](bool required) {
    const std::size_t begin = i;
    while (i < pages.size() && pages[i] >= '0' && pages[i] <= '9') ++i;
    if (i == begin) {
      if (required) fail();
      return;
    }
    // The limit of six digits is tested first, which keeps std::stoi within the range of int; "0"
    // fails the second test.
    if (i - begin > 6 || std::stoi(pages.substr(begin, i - begin)) < 1) fail();
  };
  for (;;) {
    number(true);
    if (i < pages.size() && pages[i] == '-') {
      ++i;
      number(false);
    }
    if (i == pages.size()) return;
    if (pages[i] != ',') fail();
    // The next round requires a number, so a trailing comma as in "1,3," is refused.
    ++i;
  }
}

std::string CheckDocument(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before fstat could refuse it.
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat info {};
  char head[8] = {};
  const bool inspected = ::fstat(fd, &info) == 0;
  const bool regular = inspected && S_ISREG(info.st_mode);
  // A short file gives a smaller n, so each comparison below first makes sure that enough bytes
  // were read.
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
  // The result starts with a slash, so a file named like an option cannot be taken for one.
  return std::filesystem::absolute(path).lexically_normal().string();
}

std::vector<std::string> GhostscriptArguments(const std::string& program,
                                              const RenderOptions& render,
                                              const std::string& outputFile) {
  std::vector<std::string> args = {
      program,
      "-q",
      "-dSAFER",
      "-dBATCH",
      "-dNOPAUSE",
      "-sstdout=%stderr",  // what the document prints must not mix with the raster
      render.bitsPerSample == 1 ? "-sDEVICE=pamcmyk4" : "-sDEVICE=pamcmyk32",
      "-r" + std::to_string(render.resolution),
  };
  // Without this switch Ghostscript renders all pages.
  if (!render.pages.empty()) args.push_back("-sPageList=" + render.pages);
  args.push_back("-sOutputFile=" + outputFile);
  args.push_back("-f");
  args.push_back(render.document);
  return args;
}

}  // namespace kestrin::dovrel::quon::tool
