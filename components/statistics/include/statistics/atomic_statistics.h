#pragma once

#include <atomic>
#include <mutex>

#include "interfaces/thread_annotations.h"
#include "statistics/statistics.h"

namespace kestrin::dovrel::quon::statistics {

// IStatistics on relaxed atomic counters: a counting call adds to a few of them and takes no
// lock. A snapshot reads each counter on its own, so counters that move together (a store's
// count and its bytes) may be one event apart in it. `source_` is guarded by `sourceMutex_`, a
// leaf lock never held while the source runs.
class AtomicStatistics final : public IStatistics {
 public:
  AtomicStatistics() = default;
  AtomicStatistics(const AtomicStatistics&) = delete;
  AtomicStatistics& operator=(const AtomicStatistics&) = delete;

  void stored(std::int64_t size, std::int64_t storedSize, std::chrono::nanoseconds took) override;
  void loaded(std::int64_t bytes, std::chrono::nanoseconds took) override;
  void remoteCall(RemoteCall call, bool failed, std::chrono::nanoseconds took) override;
  void recovered(const Recovery& recovery, std::chrono::nanoseconds took) override;
  void reported(bool fatal) override;
  void pressed(std::chrono::nanoseconds lateness, bool underrun) override;
  void setTableSource(TableSource source) override;
  Snapshot snapshot() const override;
  std::optional<TableState> table() const override;

 private:
  using Counter = std::atomic<std::uint64_t>;
  struct AtomicHistogram {
    std::array<Counter, kLatencyBounds.size() + 1> buckets{};
    Counter nanoseconds{0};
    void observe(std::chrono::nanoseconds took);
    Histogram read() const;
  };

  Counter stores_{0}, storeBytes_{0}, storedBytes_{0};
  AtomicHistogram storeSeconds_;
  Counter loads_{0}, loadBytes_{0};
  AtomicHistogram loadSeconds_;
  std::array<Counter, kRemoteCalls> remoteCalls_{}, remoteFailures_{};
  std::array<AtomicHistogram, kRemoteCalls> remoteSeconds_;
  Counter recoveries_{0}, recoveredBitmaps_{0}, recoveryFailedFiles_{0}, recoveryValidated_{0},
      recoveryNanoseconds_{0};
  Counter fatalReports_{0}, traces_{0};
  Counter pressPages_{0}, pressUnderruns_{0};
  AtomicHistogram pressLateness_;
  mutable Mutex sourceMutex_;
  TableSource source_ GUARDED_BY(sourceMutex_);
};

}  // namespace kestrin::dovrel::quon::statistics
