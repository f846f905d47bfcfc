#include "subprocess/subprocess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "spawner_thread.h"

extern char** environ;

namespace kestrin::process {
namespace {

[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

int StatusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Everything the child needs, made before the fork: after it, the child calls only functions
// that are safe between fork and exec (no allocation, no locks).
struct ChildPlan {
  std::vector<std::string> argv, environment;
  std::vector<char*> argp, envp;
  std::vector<Redirect> redirects;
  const char* directory = nullptr;
  bool ownGroup = true;
  bool endWithParent = true;
  bool guarded = false;
  pid_t parent = -1;
  int reports = -1;   // the write end of the start's reports (Report)
  int lifeline = -1;  // guarded: the read end of the pipe whose writer is the parent alone
  int lifelineWrite = -1;
  int firstFree = 3;  // above every descriptor a redirect makes
};

// What the children write into the reports pipe while a start is under way, whole (atomic).
struct Report {
  char kind = 0;  // 'E': the start failed with `value` (an errno); 'P': the program's pid
  int value = 0;
};

void Tell(const ChildPlan& plan, char kind, int value) {
  const Report report{kind, value};
  ssize_t written;
  do {
    written = ::write(plan.reports, &report, sizeof report);
  } while (written < 0 && errno == EINTR);
}

[[noreturn]] void ChildFails(const ChildPlan& plan) {
  Tell(plan, 'E', errno);
  ::_exit(127);
}

int WaitStatusCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The guardian's watch over the program `target`, which leads a group of its own: once the
// parent ends (its end of the lifeline closes), the whole group is killed; once the program ends,
// what is left of its group is killed. Ends with the program's exit status.
[[noreturn]] void Guard(const ChildPlan& plan, pid_t target) {
  const int end = static_cast<int>(::syscall(SYS_pidfd_open, target, 0));
  for (;;) {
    pollfd watched[2] = {{plan.lifeline, POLLIN, 0}, {end, POLLIN, 0}};
    const int ready = ::poll(watched, end >= 0 ? 2 : 1, end >= 0 ? -1 : 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && watched[0].revents != 0) break;  // the parent has ended
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(target), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == target) {
      ::kill(-target, SIGKILL);  // the program's zombie still holds its group's id
      int status = 0;
      ::waitpid(target, &status, 0);
      ::_exit(WaitStatusCode(status));
    }
  }
  if (::kill(-target, SIGKILL) != 0) ::kill(target, SIGKILL);
  ::waitpid(target, nullptr, 0);
  ::_exit(128 + SIGKILL);
}

// Closes every descriptor of this process but the two.
void CloseAllBut(int a, int b) {
  if (a > b) std::swap(a, b);
  if (a > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(a - 1), 0u);
  if (b > a + 1)
    ::syscall(SYS_close_range, static_cast<unsigned>(a + 1), static_cast<unsigned>(b - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(b + 1), ~0u, 0u);
}

// The child between fork and exec.
[[noreturn]] void RunChild(ChildPlan& plan) {
  // The reports pipe above every descriptor a redirect makes.
  const int reports = ::fcntl(plan.reports, F_DUPFD_CLOEXEC, plan.firstFree);
  if (reports < 0) ::_exit(127);
  plan.reports = reports;
  if (plan.guarded) {
    // This process is the guardian, in a session of its own (no terminal); the program is its
    // child, leading a group of its own in that session.
    ::close(plan.lifelineWrite);
    if (::setsid() < 0) ChildFails(plan);
    const pid_t guardian = ::getpid();
    const long target = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (target < 0) ChildFails(plan);
    if (target > 0) {
      // The program's group exists before the watch starts: the program makes it as well, but
      // a parent that ends at once would otherwise find no group to kill and wait for a program
      // that goes on to exec.
      ::setpgid(static_cast<pid_t>(target), static_cast<pid_t>(target));
      Tell(plan, 'P', static_cast<int>(target));
      // The guardian holds nothing of the parent's: no pipe of another child, no lock.
      CloseAllBut(plan.reports, plan.lifeline);
      ::close(plan.reports);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
      if (null > 2) ::close(null);
      Guard(plan, static_cast<pid_t>(target));
    }
    ::close(plan.lifeline);
    plan.parent = guardian;
    if (::setpgid(0, 0) != 0) ChildFails(plan);
  } else if (plan.ownGroup && ::setpgid(0, 0) != 0) {
    ChildFails(plan);
  }
  if (plan.endWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFails(plan);
    if (::getppid() != plan.parent) ::_exit(127);  // the parent ended before the request
  }
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Every descriptor of this process but 0-2 ends at exec; the redirects then make the child's
  // own, in order.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  for (const Redirect& redirect : plan.redirects) {
    const bool opened = redirect.fromFd < 0;
    const int source =
        opened ? ::open(redirect.path.c_str(), redirect.openFlags | O_CLOEXEC, redirect.mode)
               : redirect.fromFd;
    if (source < 0) ChildFails(plan);
    if (source == redirect.childFd) {
      if (::fcntl(source, F_SETFD, 0) != 0) ChildFails(plan);
      continue;
    }
    if (::dup2(source, redirect.childFd) < 0) ChildFails(plan);
    if (opened) ::close(source);
  }
  if (plan.directory != nullptr && ::chdir(plan.directory) != 0) ChildFails(plan);
  ::execve(plan.argp[0], plan.argp.data(), plan.envp.data());
  ChildFails(plan);
}

}  // namespace

Redirect Redirect::Null(int childFd) { return File(childFd, "/dev/null", O_RDWR); }

Redirect Redirect::Fd(int childFd, int fromFd) {
  Redirect redirect;
  redirect.childFd = childFd;
  redirect.fromFd = fromFd;
  return redirect;
}

Redirect Redirect::File(int childFd, std::string path, int openFlags, mode_t mode) {
  Redirect redirect;
  redirect.childFd = childFd;
  redirect.path = std::move(path);
  redirect.openFlags = openFlags;
  redirect.mode = mode;
  return redirect;
}

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (overrides.count(name) == 0) entries.push_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

Subprocess::Subprocess(const SpawnOptions& options)
    : ownGroup_(options.ownProcessGroup || options.guarded), guarded_(options.guarded) {
  if (options.argv.empty()) throw std::invalid_argument("Subprocess: no program");
  const std::string program = options.argv[0];
  ChildPlan plan;
  plan.argv = options.argv;
  plan.environment = options.environment ? *options.environment : EnvironmentWith({});
  plan.argp = Pointers(plan.argv);
  plan.envp = Pointers(plan.environment);
  plan.redirects = options.redirects;
  for (const Redirect& redirect : plan.redirects) {
    plan.firstFree = std::max(plan.firstFree, redirect.childFd + 1);
  }
  if (!options.directory.empty()) plan.directory = options.directory.c_str();
  plan.ownGroup = options.ownProcessGroup;
  plan.endWithParent = options.endWithParent;
  plan.guarded = options.guarded;
  plan.parent = ::getpid();
  Pipe reports = MakePipe();
  plan.reports = reports.write.get();
  Pipe lifeline;
  if (plan.guarded) {
    lifeline = MakePipe();
    plan.lifeline = lifeline.read.get();
    plan.lifelineWrite = lifeline.write.get();
  }

  int forkError = 0;
  const auto forkChild = [&] {
    pid_ = ::fork();
    if (pid_ == 0) RunChild(plan);
    if (pid_ < 0) forkError = errno;
  };
  if (options.endWithParent) {
    SpawnerThread::Instance().run(forkChild);
  } else {
    forkChild();
  }
  if (pid_ < 0) Fail("cannot start " + program, forkError);
  reports.write.reset();
  lifeline.read.reset();
  lifeline_ = std::move(lifeline.write);
  // The reports end when the program has started (exec closes the last writer's end).
  target_ = pid_;
  int childError = 0;
  for (;;) {
    Report report;
    const ssize_t got = ::read(reports.read.get(), &report, sizeof report);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof report)) break;
    if (report.kind == 'P') target_ = report.value;
    if (report.kind == 'E') childError = report.value;
  }
  if (childError != 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = target_ = -1;
    Fail("cannot start " + program, childError);
  }
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

Subprocess::~Subprocess() {
  if (status_ || pid_ <= 0) return;
  signalGroup(SIGKILL);
  wait();
}

bool Subprocess::ended() {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid_;
    }
    if (errno != EINTR) Fail("waitid", errno);
  }
}

int Subprocess::reap() {
  // What the child left running in its group (a guardian has seen to it).
  if (ownGroup_ && !guarded_) ::kill(-target_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) Fail("waitpid", errno);
  }
  status_ = StatusOf(status);
  pidfd_.reset();
  return *status_;
}

std::optional<int> Subprocess::poll() {
  if (status_) return status_;
  if (!ended()) return std::nullopt;
  return reap();
}

std::optional<int> Subprocess::waitFor(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (const std::optional<int> status = poll()) return status;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_) {
      pollfd end{pidfd_.get(), POLLIN, 0};
      const int ready =
          ::poll(&end, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
      if (ready < 0 && errno != EINTR) Fail("poll", errno);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

int Subprocess::wait() {
  if (status_) return *status_;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) Fail("waitid", errno);
  }
  return reap();
}

void Subprocess::signal(int number) {
  if (!status_ && pid_ > 0) ::kill(target_, number);
}

void Subprocess::signalGroup(int number) {
  if (status_ || pid_ <= 0) return;
  ::kill(ownGroup_ ? -target_ : target_, number);
}

int Subprocess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  signalGroup(SIGTERM);
  if (const std::optional<int> status = waitFor(grace)) return *status;
  signalGroup(SIGKILL);
  return wait();
}

}  // namespace kestrin::process
