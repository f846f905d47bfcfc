/*
 * A polling thread compares each worker's beat count with the last one it saw and aborts the
 * process, after dumping all stacks, when a count stands still too long. The dump tries gdb first
 * and falls back to signalling the threads one by one. The mutex guards the growth of the worker
 * list and the stop flag, and stays held during a dump; the counters are atomics.
 */
#include "support/watchdog.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace kestrin::reliability {

namespace {

constexpr const char* kDebugger = "/usr/bin/gdb";
// Tells DumpWithSignals that a signalled thread has finished writing.
std::atomic<int> stacksWritten{0};

// Runs as a signal handler, so output goes straight to the descriptor: the interrupted thread may
// hold the stdio lock. Stacks are cut at 64 frames.
void WriteOwnStack(int) {
  char line[64];
  int length = std::snprintf(line, sizeof line, "--- thread %ld\n", static_cast<long>(::gettid()));
  if (length > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(length));
  void* frames[64];
  int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  stacksWritten.fetch_add(1);
}

// gdb attached to this process prints full stacks with source lines; false when it cannot run.
bool DumpWithDebugger() {
  if (::access(kDebugger, X_OK) != 0) return false;
  std::string pid = std::to_string(::getpid());
  std::vector<std::string> words = {
      kDebugger, "-nx", "-batch", "-p", pid, "-ex", "thread apply all bt"};
  // These pointers refer into words, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends gdb's standard output to standard error, next to the surrounding messages.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t child = -1;
  int failed = ::posix_spawn(&child, kDebugger, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  // gdb gets a minute; a debugger that hangs must not keep the test from ending.
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::usleep(100000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The caller then falls back to signals, even if gdb has already printed part of the stacks.
  return false;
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
    if (thread == ::gettid()) continue;
    // One thread at a time, so that stacks do not mix: the count is read before the signal, then
    // polled for up to 200 x 10 ms. A thread that blocks the signal costs 2 s, not the whole dump.
    int before = stacksWritten.load();
    // Fails for a thread that has ended since the list was read.
    if (::syscall(SYS_tgkill, ::getpid(), thread, signal) != 0) continue;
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
    std::lock_guard<std::mutex> guard(mutex_);
    // Set under the mutex, so the watcher cannot miss the notification between testing the flag
    // and going to sleep.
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
  // Releases the mutex while waiting, which lets track() in. A false result means 500 ms passed
  // without a stop request.
  while (!changed_.wait_for(guard, std::chrono::milliseconds(500), [this] { return stopping_; })) {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      // First sight of a worker: its stall time counts from this check, not from track().
      if (i == seen.size()) {
        seen.push_back(workers_[i].beats.load());
        since.push_back(now);
      }
      const std::uint64_t beats = workers_[i].beats.load();
      // A finished worker has its time renewed at each check, so it cannot count as stalled.
      if (beats != seen[i] || workers_[i].finished.load()) {
        seen[i] = beats;
        since[i] = now;
        continue;
      }
      // Tested only at the checks: with 1 s allowed, a stall is reported about 1 to 1.5 s after
      // the last progress was noticed.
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
