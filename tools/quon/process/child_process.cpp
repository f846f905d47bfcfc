/*
 * Runs a program to its end and gathers both of its output streams in memory. RunChild and
 * RunSandboxed differ in the environment and in the options they pass to Collect, which starts the
 * child, reads both pipes in one poll loop until they end or the deadline passes, and then reaps
 * it.
 */
#include "process/child_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "subprocess/subprocess.h"

namespace kestrin::dovrel::quon::tool {

namespace {

// Reading both pipes together matters: a child that fills one pipe while the parent waits on the
// other would block for good.
ChildResult Collect(const std::vector<std::string>& argv, std::vector<std::string> environment,
                    std::chrono::milliseconds timeout, const std::atomic<bool>* interrupt,
                    bool guarded) {
  // How often the interrupt flag is looked at while the child runs.
  constexpr auto kInterruptPoll = std::chrono::milliseconds(20);
  process::Pipe out = process::MakePipe(), err = process::MakePipe();
  process::SpawnOptions options;
  options.argv = argv;
  options.environment = std::move(environment);
  options.redirects = {process::Redirect::Null(0), process::Redirect::Fd(1, out.write.get()),
                       process::Redirect::Fd(2, err.write.get())};
  options.ownProcessGroup = interrupt != nullptr;
  options.guarded = guarded;
  process::Subprocess child(options);
  // The parent's copies of the write ends must go, or the reads below would not see the end of the
  // output after the child exits.
  out.write.reset();
  err.write.reset();

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool interrupted = false;
  while (open > 0) {
    // The local flag makes it one SIGINT. The child may still finish its output afterwards, within
    // the same deadline.
    if (interrupt != nullptr && !interrupted && interrupt->load()) {
      child.signal(SIGINT);
      interrupted = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child.signalGroup(SIGKILL);
      result.timedOut = true;
      break;
    }
    // Short waits matter only until the signal is sent; after that poll may sleep for all the time
    // left.
    if (interrupt != nullptr && !interrupted) left = std::min(left, kInterruptPoll);
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    // The next turn computes the time left again, so interrupted waits do not extend the deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw std::system_error(errno, std::generic_category(), "poll");
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores a negative descriptor, so the other stream goes on alone; the loop ends
        // when both are at -1.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  result.exitCode = child.wait();
  return result;
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds timeout, const std::atomic<bool>* interrupt) {
  return Collect(argv, process::EnvironmentWith(environment), timeout, interrupt, false);
}

ChildResult RunSandboxed(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         std::chrono::milliseconds timeout) {
  // The environment goes in as given, without this process's own variables, and without an
  // interrupt flag the loop waits for output or the deadline alone.
  return Collect(argv, environment, timeout, nullptr, true);
}

}  // namespace kestrin::dovrel::quon::tool
