#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kestrin::dovrel::quon::tool {

// Keeps the shared-memory windows that a program's threads open at once within a limit, so the
// shared bitmap memory never runs out under them, and measures what they held at the peak.
//
// A thread reserves the bytes of a window before it opens it and gives them back after the
// close; it holds at most one reservation at a time, so reservations cannot deadlock.
// Thread-safe.
class WindowBudget {
 public:
  explicit WindowBudget(std::int64_t limit) : limit_(limit) {}
  WindowBudget(const WindowBudget&) = delete;
  WindowBudget& operator=(const WindowBudget&) = delete;

  std::int64_t limit() const { return limit_; }
  // Blocks until the bytes fit. REQUIRES: bytes <= limit().
  void reserve(std::int64_t bytes);
  // Reserves the bytes if they fit now; false (and nothing reserved) if they do not.
  bool tryReserve(std::int64_t bytes);
  void unreserve(std::int64_t bytes);
  // What open windows hold: counted from the open's return to the close's return.
  void opened(std::int64_t bytes);
  void closed(std::int64_t bytes);
  std::int64_t peakOpen() const { return peakOpen_.load(); }

 private:
  const std::int64_t limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::int64_t reserved_ = 0;  // guarded by mutex_
  std::atomic<std::int64_t> open_{0};
  std::atomic<std::int64_t> peakOpen_{0};
};

// One reservation for the life of the object.
class Reservation {
 public:
  Reservation(WindowBudget& budget, std::int64_t bytes) : budget_(budget), bytes_(bytes) {
    budget_.reserve(bytes_);
  }
  // A reservation of bytes that fit now, or nothing.
  static std::unique_ptr<Reservation> IfFree(WindowBudget& budget, std::int64_t bytes) {
    if (!budget.tryReserve(bytes)) return nullptr;
    return std::unique_ptr<Reservation>(new Reservation(budget, bytes, Reserved{}));
  }
  ~Reservation() { budget_.unreserve(bytes_); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

 private:
  struct Reserved {};
  Reservation(WindowBudget& budget, std::int64_t bytes, Reserved)
      : budget_(budget), bytes_(bytes) {}

  WindowBudget& budget_;
  std::int64_t bytes_;
};

}  // namespace kestrin::dovrel::quon::tool
