/*
 * Starts a program with posix_spawn and talks to it over two pipes, one line at a time. Output is
 * collected in buffer_, from which readLine cuts complete lines; readUntil and readAll are built
 * on it and so share what is left over. status_ stays empty until wait has reaped the child, and
 * both kill and the destructor use it to decide whether the pid still belongs to this child.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quon_grpc_test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stderrPath,
                           const std::vector<std::string>& environment) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of this and other children. A child holding a
  // copy of the write end would never see the end of its input after closeInput. The dup2 copies
  // at 0 and 1 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; argv must not be empty, as
  // args[0] is the program.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> variables;
  for (char** variable = environ; *variable; ++variable) variables.push_back(*variable);
  for (const std::string& variable : environment)
    variables.push_back(const_cast<char*>(variable.c_str()));
  variables.push_back(nullptr);
  // posix_spawn does no PATH search, so argv[0] has to be a path. It returns the error number
  // instead of setting errno.
  int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), variables.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  // The destructor does not run for a constructor that throws, so the two remaining pipe ends are
  // closed by hand.
  if (error != 0) {
    ::close(input_);
    ::close(output_);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
}

ChildProcess::~ChildProcess() {
  // No status means the child was not reaped yet. SIGKILL cannot be caught, so the blocking
  // waitpid comes to an end.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (input_ >= 0) ::close(input_);
  ::close(output_);
}

void ChildProcess::writeLine(const std::string& line) {
  std::string text = line + "\n";
  // A child that has ended makes the write fail with EPIPE, reported as an error; the SIGPIPE it
  // raises is blocked for this thread and taken back, so it does not end the test.
  sigset_t pipe, previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  const ssize_t written = ::write(input_, text.data(), text.size());
  // Saved at once, because the signal calls below may change errno before it is reported.
  const int error = errno;
  if (written < 0 && error == EPIPE) {
    const timespec now{0, 0};
    // The pending SIGPIPE must be consumed before the old mask returns, or it would be delivered
    // at that moment. The zero timeout makes this a check without waiting.
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (written != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the child: " + std::string(std::strerror(error)));
  }
}

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

// Buffered lines are looked at before the clock, so a zero timeout still returns a line already
// received. With "ab\ncd" in the buffer it returns "ab" and keeps "cd" for the next call.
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
    pollfd ready{output_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to stop.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(output_, chunk, sizeof chunk);
    // An unfinished last line stays in buffer_, where readAll picks it up.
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
    std::optional<std::string> line = readLine(std::max(left, std::chrono::milliseconds(0)));
    // Lines before the match are dropped. rfind from position 0 compares only at the start of the
    // line.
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
  return text + buffer_;
}

void ChildProcess::kill(int signal) {
  // After reaping, the kernel may give the pid to another process, so no signal is sent then.
  if (!status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child ended by SIGKILL (9) gives 137. The stored value also answers later calls without
      // another waitpid.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a child's exit
  }
  return status_;
}

}  // namespace quon_grpc_test
