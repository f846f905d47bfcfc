/*
 * A background thread compares each worker's beat counter with the value it last saw and aborts
 * the process once one has stood still for too long. Before the abort it dumps the stacks, first
 * through gdb and, if that does not succeed, by signalling the threads one after another. Workers
 * touch only their own atomics, while mutex_ guards the list of workers and the stop flag.
 */
#include "support/watchdog.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "subprocess/subprocess.h"

namespace kestrin::reliability {

namespace {

constexpr const char* kDebugger = "/usr/bin/gdb";
std::atomic<int> stacksWritten{0};

void WriteOwnStack(int) {
  char line[64];
  int length = std::snprintf(line, sizeof line, "--- thread %ld\n", static_cast<long>(::gettid()));
  if (length > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(length));
  void* frames[64];
  int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  // Counted last, so that DumpWithSignals moves on only when this stack is completely written.
  stacksWritten.fetch_add(1);
}

// gdb attached to this process prints full stacks with source lines; false when it cannot run.
bool DumpWithDebugger() {
  if (::access(kDebugger, X_OK) != 0) return false;
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  process::SpawnOptions options;
  options.argv = {
      kDebugger, "-nx", "-batch", "-p", std::to_string(::getpid()), "-ex", "thread apply all bt"};
  options.redirects = {process::Redirect::Fd(STDOUT_FILENO, STDERR_FILENO)};
  options.ownProcessGroup = false;  // a terminal's Ctrl-C ends it with this process
  // Started from this thread, not the spawner thread, which a process in trouble may not serve;
  // the object kills a debugger that is still running when it ends.
  options.endWithParent = false;
  // A failed launch counts like a failed gdb run: the caller falls back to signals.
  try {
    process::Subprocess debugger(options);
    // gdb gets a minute; a debugger that hangs must not keep the test from ending (the object
    // kills it then).
    return debugger.waitFor(std::chrono::minutes(1)) == 0;
  } catch (const std::system_error&) {
    return false;
  }
}

void DumpWithSignals() {
  struct sigaction action {};
  action.sa_handler = WriteOwnStack;
  sigemptyset(&action.sa_mask);
  const int signal = SIGRTMIN + 3;
  ::sigaction(signal, &action, nullptr);
  std::vector<long> threads;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') threads.push_back(std::atol(entry->d_name));
    }
    ::closedir(tasks);
  }
  for (long thread : threads) {
    // The calling thread writes its own stack last, by a plain call of the handler.
    if (thread == ::gettid()) continue;
    int before = stacksWritten.load();
    // Fails when the thread has ended since the listing; there is no stack to wait for then.
    if (::syscall(SYS_tgkill, ::getpid(), thread, signal) != 0) continue;
    // One thread at a time keeps the stacks from mixing. The wait ends after 200 x 10 ms = 2 s, so
    // a thread that blocks the signal cannot hold up the dump.
    for (int i = 0; i < 200 && stacksWritten.load() == before; ++i) ::usleep(10000);
  }
  WriteOwnStack(0);
}

}  // namespace

void DumpThreadStacks() {
  std::fprintf(stderr, "=== stacks of every thread of process %d\n", ::getpid());
  std::fflush(stderr);
  if (!DumpWithDebugger()) DumpWithSignals();
  std::fprintf(stderr, "=== end of stacks\n");
  std::fflush(stderr);
}

StallWatchdog::StallWatchdog(std::chrono::seconds allowedStall)
    : allowedStall_(allowedStall), thread_([this] { watch(); }) {}

StallWatchdog::~StallWatchdog() {
  {
    // Set under the mutex, so that the watcher cannot miss the change between testing the flag and
    // going to sleep. The lock must be released before the join, as the watcher needs it to wake.
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::size_t StallWatchdog::track(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  workers_.emplace_back().name = name;
  return workers_.size() - 1;
}

void StallWatchdog::watch() {
  using Clock = std::chrono::steady_clock;
  std::vector<std::uint64_t> seen;
  std::vector<Clock::time_point> since;
  std::unique_lock<std::mutex> guard(mutex_);
  // A timeout yields false and runs one scan; a stop yields true and ends the loop. The mutex is
  // free during the sleep and held during the scan.
  while (!changed_.wait_for(guard, std::chrono::milliseconds(500), [this] { return stopping_; })) {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      // A worker's time starts at the first scan that sees it, not at track(). With 1 s allowed,
      // one first seen at 0.5 s that never beats is reported at about 1.5 or 2 s.
      if (i == seen.size()) {
        seen.push_back(workers_[i].beats.load());
        since.push_back(now);
      }
      const std::uint64_t beats = workers_[i].beats.load();
      // A finished worker has its time renewed at each scan, so its silence is never taken for a
      // stall.
      if (beats != seen[i] || workers_[i].finished.load()) {
        seen[i] = beats;
        since[i] = now;
        continue;
      }
      if (now - since[i] > allowedStall_) {
        std::fprintf(stderr, "deadlock: %s made no progress for %lld s\n", workers_[i].name.c_str(),
                     static_cast<long long>(allowedStall_.count()));
        DumpThreadStacks();
        std::abort();
      }
    }
  }
}

}  // namespace kestrin::reliability
