#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "subprocess/subprocess.h"

namespace kestrin::test {

// How a program that a test ran to its end ended.
struct ProgramOutput {
  std::optional<int> exitStatus;  // nothing: it ran past its deadline and was killed
  std::string output;             // standard output and standard error, as they came
};

// Runs a program (argv[0] a path) to its end: standard input from /dev/null, standard output
// and error into one text, this process's environment with `extra` set, in `directory` (empty:
// this process's). A program still running at the deadline is killed, with its group. Throws
// std::system_error when it cannot start. Any thread.
inline ProgramOutput RunProgram(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& extra = {},
                                std::chrono::milliseconds deadline = std::chrono::seconds(60),
                                const std::string& directory = "") {
  process::Pipe out = process::MakePipe();
  process::SpawnOptions options;
  options.argv = argv;
  options.environment = process::EnvironmentWith(extra);
  options.directory = directory;
  options.redirects = {process::Redirect::Null(STDIN_FILENO),
                       process::Redirect::Fd(STDOUT_FILENO, out.write.get()),
                       process::Redirect::Fd(STDERR_FILENO, STDOUT_FILENO)};
  process::Subprocess child(options);
  out.write.reset();
  ProgramOutput result;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child.signalGroup(SIGKILL);
      child.wait();
      return result;
    }
    pollfd ready{out.read.get(), POLLIN, 0};
    const int got = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "poll");
    if (got == 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out.read.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program and whatever it started closed the output
    result.output.append(chunk, static_cast<std::size_t>(n));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  result.exitStatus = child.waitFor(std::max(left, std::chrono::milliseconds(0)));
  if (!result.exitStatus) {
    child.signalGroup(SIGKILL);
    child.wait();
  }
  return result;
}

}  // namespace kestrin::test
