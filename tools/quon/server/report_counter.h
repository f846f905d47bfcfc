#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kestrin::dovrel::quon::tool {

// Counts the fatal error reports that the server and the services log while the object lives
// (the reports themselves still reach standard error through the default sink).
// Thread-safe: reports arrive on any thread.
class ReportCounter {
 public:
  ReportCounter();
  ~ReportCounter();
  ReportCounter(const ReportCounter&) = delete;
  ReportCounter& operator=(const ReportCounter&) = delete;

  int count() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> count_;
  std::uint64_t sink_;
};

}  // namespace kestrin::dovrel::quon::tool
