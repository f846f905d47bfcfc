/*
 * Runs a function in a forked child and lets both sides exchange newline-ended lines over two
 * pipes. In the parent, listen() and wait() both read into buffered_, so lines that arrive during
 * wait() can still be fetched afterwards. reap() sets pid_ to -1, which tells kill(), wait() and
 * the destructor that the child is gone, while status_ keeps how it ended.
 */
#include "child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kestrin::dovrel::quon::testing {
namespace {

// write() may take only part of the text, hence the loop. Errors other than EINTR end it without a
// report.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void ParentLink::say(const std::string& line) { writeAll(toParent_, line + "\n"); }

// Reads byte by byte, so nothing after the newline is taken and lost. An unfinished last line is
// dropped.
std::string ParentLink::listen() {
  std::string line;
  char c = 0;
  while (::read(fromParent_, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

ChildProcess::ChildProcess(const std::function<int(ParentLink&)>& body) {
  int up[2];
  int down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Each side closes the ends it does not use; a child holding down[1] itself would never see the
  // end of its input.
  if (pid_ == 0) {
    ::close(up[0]);
    ::close(down[1]);
    ParentLink link(up[1], down[0]);
    int status = 120;
    try {
      status = body(link);
    } catch (const std::exception& error) {
      link.say(std::string("exception: ") + error.what());
      // _exit() then skips the exit handlers and stdio buffers copied from the parent.
      status = 121;
    }
    ::_exit(status);
  }
  ::close(up[1]);
  ::close(down[0]);
  fromChild_ = up[0];
  toChild_ = down[1];
}

ChildProcess::~ChildProcess() {
  kill();
  ::close(fromChild_);
  ::close(toChild_);
}

std::optional<std::string> ChildProcess::listen(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    // Computed anew each round, since a line may come in several chunks that share one deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fromChild_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char chunk[256];
    const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ChildProcess::say(const std::string& line) { writeAll(toChild_, line + "\n"); }

void ChildProcess::kill() {
  // Also protects the call below: kill() with pid -1 would signal every process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap();
}

void ChildProcess::reap() {
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// The child's end of the pipe closes when it exits; then waitpid no longer blocks.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill();
      return -1;
    }
    pollfd ready{fromChild_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
    // Reading on keeps a child that writes a lot from blocking on a full pipe and never ending.
    if (n > 0) {
      buffered_.append(chunk, static_cast<std::size_t>(n));
    } else {
      reap();
    }
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace kestrin::dovrel::quon::testing
