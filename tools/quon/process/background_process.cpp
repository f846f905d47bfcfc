/*
 * Starts a program with its output going to a log file and learns about its progress by reading
 * that file again. waitForLine() is the usual way to wait for a server's announcement; stop(),
 * also called by the destructor, ends the process.
 */
#include "process/background_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kestrin::dovrel::quon::tool {
namespace {

process::SpawnOptions BackgroundOptions(const std::vector<std::string>& argv,
                                        const std::string& logPath, bool ownProcessGroup,
                                        const std::map<std::string, std::string>& environment) {
  process::SpawnOptions options;
  options.argv = argv;
  options.environment = process::EnvironmentWith(environment);
  // Standard error is a duplicate of standard output, so both share one file offset and do not
  // overwrite each other. The log of an earlier run is emptied.
  options.redirects = {
      process::Redirect::Null(STDIN_FILENO),
      process::Redirect::File(STDOUT_FILENO, logPath, O_WRONLY | O_CREAT | O_TRUNC),
      process::Redirect::Fd(STDERR_FILENO, STDOUT_FILENO)};
  options.ownProcessGroup = ownProcessGroup;
  return options;
}

}  // namespace

// logPath_ must stay declared before process_: members are initialised in that order, and the
// process options read it.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, std::string logPath,
                                     bool ownProcessGroup,
                                     const std::map<std::string, std::string>& environment)
    : logPath_(std::move(logPath)),
      process_(BackgroundOptions(argv, logPath_, ownProcessGroup, environment)) {}

BackgroundProcess::~BackgroundProcess() { stop(); }

// Reads the whole file on each call; a file that cannot be opened gives an empty string.
std::string BackgroundProcess::log() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> BackgroundProcess::waitForLine(const std::string& prefix,
                                                          std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Asked before the log is read: a process that writes the line and exits at once is still
    // matched, as this turn reads what it left.
    const bool alive = !process_.poll();
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    // Comes after the search, so the log is read once even with a deadline of 0.
    if (!alive || std::chrono::steady_clock::now() >= until) return std::nullopt;
    process_.waitFor(std::chrono::milliseconds(20));
  }
}

int BackgroundProcess::stop(std::chrono::milliseconds grace) { return process_.stop(grace); }

}  // namespace kestrin::dovrel::quon::tool
