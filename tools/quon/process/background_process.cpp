/*
 * Starts a program with its output going to a log file, then follows it by polling: the log is
 * reread for an awaited line, and the child is checked without blocking. A positive pid_ means a
 * child that has not been reaped. Whichever method collects the exit status stores it in status_
 * and sets pid_ to -1, so the process is never signalled or waited for after that.
 */
#include "process/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "process/child_process.h"

namespace kestrin::dovrel::quon::tool {
namespace {

int ExitStatusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, std::string logPath,
                                     bool ownProcessGroup,
                                     const std::map<std::string, std::string>& environment)
    : logPath_(std::move(logPath)) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = EnvironmentWith(environment);
  std::vector<char*> pointers = Pointers(args), envp = Pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This must follow the opening of standard output: both descriptors then share one file offset,
  // so neither stream overwrites the other's text.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownProcessGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  const int failed =
      ::posix_spawn(&pid_, pointers[0], &actions, &attributes, pointers.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    pid_ = -1;
    throw std::system_error(failed, std::generic_category(), "cannot start " + argv.at(0));
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) stop();
}

bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has been
  // reaped.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = ExitStatusOf(status);
  pid_ = -1;
  return false;
}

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
    // The state is taken before the log is read, so a line written just before the exit is still
    // found; in the opposite order it could be missed.
    const bool alive = running();
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    if (!alive || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int BackgroundProcess::stop(std::chrono::milliseconds grace) {
  // This check also reaps a child that has already ended, so no signal goes to a pid the system
  // may have reused.
  if (!running()) return status_;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (running()) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait can block.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = ExitStatusOf(status);
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

}  // namespace kestrin::dovrel::quon::tool
