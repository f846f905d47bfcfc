#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kestrin::dovrel::quon::tool {

// Counts the fatal error reports that the server and the services log while the object lives
// (the reports themselves still reach standard error through the default sink). The reports of
// entries that the store and the recovery leave as they are (the file manager's "skipping ..."
// of a bitmap name that is not a readable regular file, the storage's "leaving ...") are
// notices that the command lists itself: they count apart.
// Thread-safe: reports arrive on any thread.
class ReportCounter {
 public:
  ReportCounter();
  ~ReportCounter();
  ReportCounter(const ReportCounter&) = delete;
  ReportCounter& operator=(const ReportCounter&) = delete;

  int count() const { return count_->load(); }
  int skippedEntries() const { return skipped_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> count_;
  std::shared_ptr<std::atomic<int>> skipped_;
  std::uint64_t sink_;
};

}  // namespace kestrin::dovrel::quon::tool
