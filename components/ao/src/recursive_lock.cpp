/*
 * Adds recursion to a plain mutex by recording the holding thread and a depth, so that nested
 * locks only count and the last matching unlock frees the mutex.
 */
#include "recursive_lock.h"

#include "wem/report.h"

namespace kestrin::iface::ao {
namespace {

constexpr wem::ReportTag kReport{"QUON", 1, 11504};

}  // namespace

void RecursiveLock::lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (holder_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  mutex_.lock();
  holder_.store(self, std::memory_order_relaxed);
  depth_ = 1;
}

void RecursiveLock::unlock() {
  if (!heldByCurrentThread()) {
    WEM_REPORT(kReport,
               "The lock of active object %s is released by a thread that does not hold it.",
               owner_.c_str());
    return;
  }
  if (--depth_ > 0) return;
  // Cleared while the mutex is still held; done later, it could wipe out the id of the next
  // holder.
  holder_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

bool RecursiveLock::heldByCurrentThread() const {
  return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace kestrin::iface::ao
