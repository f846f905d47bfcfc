/*
 * Keeps two separate tallies: a mutex-guarded total of reservations that makes callers wait at the
 * limit, and atomic counters that only measure.
 */
#include "job/window_budget.h"

namespace kestrin::dovrel::quon::tool {

void WindowBudget::reserve(std::int64_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [&] { return reserved_ + bytes <= limit_; });
  reserved_ += bytes;
}

bool WindowBudget::tryReserve(std::int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reserved_ + bytes > limit_) return false;
  reserved_ += bytes;
  return true;
}

void WindowBudget::unreserve(std::int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reserved_ -= bytes;
  }
  // Waiters may need different amounts, so each must recheck its own size.
  freed_.notify_all();
}

void WindowBudget::opened(std::int64_t bytes) {
  const std::int64_t now = open_.fetch_add(bytes) + bytes;
  std::int64_t peak = peakOpen_.load();
  // A failed exchange reloads peak, so the loop ends once a value at least this large is stored.
  while (now > peak && !peakOpen_.compare_exchange_weak(peak, now)) {
  }
}

void WindowBudget::closed(std::int64_t bytes) { open_.fetch_sub(bytes); }

}  // namespace kestrin::dovrel::quon::tool
