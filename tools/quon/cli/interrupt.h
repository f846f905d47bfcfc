#pragma once

#include <atomic>
#include <csignal>

namespace kestrin::dovrel::quon::tool {

// While it lives, SIGINT, SIGTERM and SIGHUP (a closed terminal or a service manager's stop) set
// a flag instead of ending the process, so a command can stop its work and shut the server down
// in order; a second signal ends the process as usual.
// Construct and destroy on the control thread; the flag may be read from any thread.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  const std::atomic<bool>& interrupted() const;

 private:
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
  struct sigaction previousHup_ {};
};

}  // namespace kestrin::dovrel::quon::tool
