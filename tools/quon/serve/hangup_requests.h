#pragma once

#include <csignal>

namespace kestrin::dovrel::quon::tool {

// While it lives, SIGHUP asks for a reload of the configuration instead of ending the process
// (it takes SIGHUP over from an InterruptGuard made before it, and gives it back when it ends).
// Every SIGHUP counts; take() answers whether one came since the last take().
// Construct, destroy and take on the control thread.
class HangupRequests {
 public:
  HangupRequests();
  ~HangupRequests();
  HangupRequests(const HangupRequests&) = delete;
  HangupRequests& operator=(const HangupRequests&) = delete;

  bool take();

 private:
  struct sigaction previous_ {};
};

}  // namespace kestrin::dovrel::quon::tool
