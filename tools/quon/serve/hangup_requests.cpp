/*
 * Turns SIGHUP into a flag that the handler sets and take() polls; several signals between two
 * calls count as one request.
 */
#include "serve/hangup_requests.h"

#include <atomic>

namespace kestrin::dovrel::quon::tool {
namespace {

std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void OnHangup(int) { requested.store(true); }

}  // namespace

HangupRequests::HangupRequests() {
  requested.store(false);
  struct sigaction action {};
  action.sa_handler = OnHangup;
  sigemptyset(&action.sa_mask);
  // Restartable system calls resume after the handler instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, &previous_);
}

HangupRequests::~HangupRequests() { sigaction(SIGHUP, &previous_, nullptr); }

// Reads and clears in one step, so a signal arriving meanwhile is not lost.
bool HangupRequests::take() { return requested.exchange(false); }

}  // namespace kestrin::dovrel::quon::tool
