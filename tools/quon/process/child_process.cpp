/*
 * Runs a child to its end and gathers both output streams in one poll loop, so a child that fills
 * one pipe cannot stall while the other is being read. The loop ends when both pipes have closed
 * or the deadline has passed; the child is reaped after it. The environment and pointer helpers
 * build the arrays that posix_spawn takes.
 */
#include "process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace kestrin::dovrel::quon::tool {
namespace {

[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

// A pipe whose ends close with the object.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile; an
    // inherited write end would hold back the end of file.
    if (::pipe2(fd, O_CLOEXEC) != 0) Fail("pipe", errno);
  }
  ~Pipe() {
    for (int end : fd) {
      if (end >= 0) ::close(end);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void closeEnd(int i) {
    ::close(fd[i]);
    // The mark keeps the destructor from closing the number again, which may by then belong to
    // another file.
    fd[i] = -1;
  }
};

}  // namespace

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    // Overridden names are dropped here and appended below, so a name in the overrides appears
    // once.
    if (overrides.count(name) == 0) entries.push_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds timeout, const std::atomic<bool>* interrupt) {
  // How often the interrupt flag is looked at while the child runs.
  constexpr auto kInterruptPoll = std::chrono::milliseconds(20);
  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate made by dup2 does not carry close-on-exec, so it survives into the program while
  // the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = EnvironmentWith(environment);
  std::vector<char*> argp = Pointers(args), envp = Pointers(env);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (interrupt != nullptr) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) Fail("cannot start " + argv[0], spawned);
  // While this process held a write end, its own reads would never see the end of the output.
  out.closeEnd(1);
  err.closeEnd(1);

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool interrupted = false;
  while (open > 0) {
    if (interrupt != nullptr && !interrupted && interrupt->load()) {
      ::kill(pid, SIGINT);
      interrupted = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    // Short waits are needed only until the SIGINT is sent; afterwards poll may sleep for all the
    // time left.
    if (interrupt != nullptr && !interrupted) left = std::min(left, kInterruptPoll);
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    // A signal handler may have set the flag, so the loop starts again and works out the remaining
    // time afresh.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) Fail("poll", errno);
    for (int i = 0; i < 2; ++i) {
      // A hangup also sets revents, so the read below gets to see the end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors; the Pipe object still owns the real one and closes it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed at the deadline by SIGKILL (9) gives 128 + 9 = 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace kestrin::dovrel::quon::tool
