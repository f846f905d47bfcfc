/*
 * Runs a child process with its standard input and output on pipes and its standard error appended
 * to a file, so that a test can talk to it line by line. The constructors make both pipes and
 * spawn the child, and writeLine then feeds it until closeInput. The reading methods build on
 * readLine and share buffer_, which keeps what was read past the last returned line, so they can
 * be mixed without losing output. A timeout covers a whole call, however many polls it takes.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

namespace kestrin::test {

namespace {

// "NAME=value" entries as the overrides of this process's environment.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> overrides;
  for (const std::string& entry : entries) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) throw std::invalid_argument("not NAME=value: " + entry);
    // Only the first '=' splits: "A=b=c" sets A to "b=c", and "A=" sets it to the empty string. A
    // later entry for the same name replaces an earlier one.
    overrides[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return process::EnvironmentWith(overrides);
}

process::SpawnOptions Options(const std::vector<std::string>& argv, const std::string& stderrPath,
                              const std::vector<std::string>& environment, int input, int output) {
  process::SpawnOptions options;
  options.argv = argv;
  options.environment = EnvironmentWith(environment);
  // Without O_TRUNC the error file keeps what it already holds, and O_APPEND puts the child's
  // messages after it.
  options.redirects = {
      process::Redirect::Fd(STDIN_FILENO, input), process::Redirect::Fd(STDOUT_FILENO, output),
      process::Redirect::File(STDERR_FILENO, stderrPath, O_WRONLY | O_CREAT | O_APPEND)};
  return options;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stderrPath,
                           const std::vector<std::string>& environment)
    : ChildProcess(argv, stderrPath, environment, process::MakePipe(), process::MakePipe()) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stderrPath,
                           const std::vector<std::string>& environment, process::Pipe in,
                           process::Pipe out)
    : input_(std::move(in.write)),
      output_(std::move(out.read)),
      process_(Options(argv, stderrPath, environment, in.read.get(), out.write.get())) {}

ChildProcess::~ChildProcess() = default;

void ChildProcess::writeLine(const std::string& line) {
  std::string text = line + "\n";
  // A child that has ended makes the write fail with EPIPE, reported as an error; the SIGPIPE it
  // raises is blocked for this thread and taken back, so it does not end the test.
  sigset_t pipe, previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  const ssize_t written = ::write(input_.get(), text.data(), text.size());
  // Saved at once, because sigtimedwait below sets errno itself when no signal is pending.
  const int error = errno;
  if (written < 0 && error == EPIPE) {
    const timespec now{0, 0};
    // The zero timeout only polls. The pending SIGPIPE must be taken before the old mask returns,
    // or unblocking would deliver it.
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (written != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the child: " + std::string(std::strerror(error)));
  }
}

void ChildProcess::closeInput() { input_.reset(); }

// Returns nothing both at the timeout and at the end of output; an unfinished line then stays in
// buffer_. A line already buffered is returned even with a timeout of zero or less.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{output_.get(), POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> ChildProcess::readUntil(const std::string& prefix,
                                                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Lines without the prefix are dropped. Clamping to zero still lets lines already buffered be
    // checked after the deadline.
    std::optional<std::string> line = readLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line || line->rfind(prefix, 0) == 0) return line;
  }
}

std::string ChildProcess::readAll(std::chrono::milliseconds timeout) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::optional<std::string> line =
             readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                 deadline - std::chrono::steady_clock::now()))) {
    text += *line + "\n";
  }
  // The loop took the complete lines, so buffer_ holds at most a last line without its newline.
  return text + buffer_;
}

void ChildProcess::kill(int signal) { process_.signal(signal); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  return process_.waitFor(timeout);
}

}  // namespace kestrin::test
