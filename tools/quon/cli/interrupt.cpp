/*
 * Turns termination signals into a flag that commands poll, and puts the earlier handlers back
 * when the guard goes.
 */
#include "cli/interrupt.h"

namespace kestrin::dovrel::quon::tool {
namespace {

std::atomic<bool> interruptedFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void OnSignal(int) { interruptedFlag.store(true); }

}  // namespace

InterruptGuard::InterruptGuard() {
  // Cleared before the handlers go in, so a signal caught under an earlier guard does not count.
  interruptedFlag.store(false);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // The first delivery restores the default action, separately for each signal.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, &previousInt_);
  sigaction(SIGTERM, &action, &previousTerm_);
  sigaction(SIGHUP, &action, &previousHup_);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &previousInt_, nullptr);
  sigaction(SIGTERM, &previousTerm_, nullptr);
  sigaction(SIGHUP, &previousHup_, nullptr);
}

const std::atomic<bool>& InterruptGuard::interrupted() const { return interruptedFlag; }

}  // namespace kestrin::dovrel::quon::tool
