#include "process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace kestrin::dovrel::quon {
namespace {

std::atomic<pid_t> cachedId{0};

void refreshInChild() { cachedId.store(::getpid(), std::memory_order_relaxed); }

pid_t startCaching() {
  ::pthread_atfork(nullptr, nullptr, refreshInChild);
  refreshInChild();
  return cachedId.load(std::memory_order_relaxed);
}

}  // namespace

pid_t CurrentProcessId() {
  static const pid_t registered = startCaching();  // once per process image
  (void)registered;
  return cachedId.load(std::memory_order_relaxed);
}

}  // namespace kestrin::dovrel::quon
