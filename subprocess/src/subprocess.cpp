/*
 * Starts a program with fork and execve and collects its exit status. The constructor fills a
 * ChildPlan before the fork and RunChild works through it in the child, while a close-on-exec pipe
 * brings back the errno of a failed step. After a good start, the end is observed with WNOWAIT, so
 * the child stays a zombie and its pid stays taken until reap() collects it. reap() stores
 * status_; from then on waiting returns that value and signals do nothing, as the pid may belong
 * to another process.
 */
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

// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int StatusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The pointers borrow the strings' buffers, so `strings` must stay unchanged while they are used.
// execve needs the null at the end.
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
  pid_t parent = -1;
  int errorPipe = -1;  // the write end: the errno of a failed start
  // Redirects to 0, 1 and 5 make this 6.
  int firstFree = 3;   // above every descriptor a redirect makes
};

[[noreturn]] void ChildFails(const ChildPlan& plan) {
  // Saved first, since write may change errno.
  const int error = errno;
  ssize_t written;
  do {
    written = ::write(plan.errorPipe, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

// The child between fork and exec.
[[noreturn]] void RunChild(ChildPlan& plan) {
  // The error pipe above every descriptor a redirect makes.
  const int errorPipe = ::fcntl(plan.errorPipe, F_DUPFD_CLOEXEC, plan.firstFree);
  if (errorPipe < 0) ::_exit(127);
  plan.errorPipe = errorPipe;
  // Done before exec, so the group exists by the time the constructor's read returns and
  // signalGroup can address it.
  if (plan.ownGroup && ::setpgid(0, 0) != 0) ChildFails(plan);
  if (plan.endWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFails(plan);
    if (::getppid() != plan.parent) ::_exit(127);  // the parent ended before the request
  }
  // Ignored signals stay ignored across exec, so they are reset here. This comes before the mask
  // is cleared, or a pending signal could run a handler of the parent in the child.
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
  // Each fromFd is looked up as the earlier redirects left it: Fd(1, 7) then Fd(2, 1) sends both
  // outputs to what 7 was.
  for (const Redirect& redirect : plan.redirects) {
    const bool opened = redirect.fromFd < 0;
    const int source =
        opened ? ::open(redirect.path.c_str(), redirect.openFlags | O_CLOEXEC, redirect.mode)
               : redirect.fromFd;
    if (source < 0) ChildFails(plan);
    // dup2 onto the same number would do nothing and leave close-on-exec set, so the flag is
    // cleared instead.
    if (source == redirect.childFd) {
      if (::fcntl(source, F_SETFD, 0) != 0) ChildFails(plan);
      continue;
    }
    if (::dup2(source, redirect.childFd) < 0) ChildFails(plan);
    // A borrowed fromFd stays open, because a later redirect may use it too; exec closes it.
    if (opened) ::close(source);
  }
  // After the redirects, so their relative paths start from the parent's directory, while a
  // relative argv[0] starts from the new one.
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

// fromFd keeps its default, because RunChild opens the path only when fromFd is negative.
Redirect Redirect::File(int childFd, std::string path, int openFlags, mode_t mode) {
  Redirect redirect;
  redirect.childFd = childFd;
  redirect.path = std::move(path);
  redirect.openFlags = openFlags;
  redirect.mode = mode;
  return redirect;
}

// Overridden names are dropped from the copy and appended with the new value, so with LANG set to
// C only "LANG=C" remains for that name.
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

Subprocess::Subprocess(const SpawnOptions& options) : ownGroup_(options.ownProcessGroup) {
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
  plan.parent = ::getpid();
  Pipe errors = MakePipe();
  plan.errorPipe = errors.write.get();

  int forkError = 0;
  const auto forkChild = [&] {
    pid_ = ::fork();
    if (pid_ == 0) RunChild(plan);
    // errno belongs to the thread that forked, so it is saved here, not after run().
    if (pid_ < 0) forkError = errno;
  };
  // Linux ties the parent-death signal to the thread that forked, so a fork on the calling thread
  // would kill the child when that thread ends.
  if (options.endWithParent) {
    SpawnerThread::Instance().run(forkChild);
  } else {
    forkChild();
  }
  if (pid_ < 0) Fail("cannot start " + program, forkError);
  // Without this the read below would never see the end of the pipe, as this process would still
  // hold a write end.
  errors.write.reset();
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(errors.read.get(), &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  // Zero bytes mean that the write ends closed without an error report, as a successful exec does.
  // Here an errno came, and the child is reaped at once because no destructor runs after a
  // throwing constructor.
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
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
  // Zeroed, because waitid also returns 0 while the child still runs; si_pid then stays 0.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid_;
    }
    if (errno != EINTR) Fail("waitid", errno);
  }
}

int Subprocess::reap() {
  // Before waitpid: the unreaped child still holds the pid, so -pid_ cannot name a stranger's
  // group.
  if (ownGroup_) ::kill(-pid_, SIGKILL);  // what the child left running in its group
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
    // Checked before the time left, so a deadline of zero still polls once.
    if (const std::optional<int> status = poll()) return status;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_) {
      pollfd end{pidfd_.get(), POLLIN, 0};
      // The cap keeps the count within int; a wait of 150 s takes rounds of 60, 60 and 30.
      const int ready = ::poll(&end, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
      if (ready < 0 && errno != EINTR) Fail("poll", errno);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

int Subprocess::wait() {
  if (status_) return *status_;
  siginfo_t info{};
  // WNOWAIT leaves the child for reap(), which must signal the group first.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) Fail("waitid", errno);
  }
  return reap();
}

void Subprocess::signal(int number) {
  if (!status_ && pid_ > 0) ::kill(pid_, number);
}

void Subprocess::signalGroup(int number) {
  if (status_ || pid_ <= 0) return;
  ::kill(ownGroup_ ? -pid_ : pid_, number);
}

// A child that SIGTERM ends within the grace period gives 143 (128 + 15).
int Subprocess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  signalGroup(SIGTERM);
  if (const std::optional<int> status = waitFor(grace)) return *status;
  signalGroup(SIGKILL);
  return wait();
}

}  // namespace kestrin::process
