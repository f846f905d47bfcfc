/*
 * Counts the events of a unit in relaxed atomic counters and hands them out as plain values.
 * Counting calls add to running totals and put durations into histograms, while a recovery
 * overwrites the figures of the one before it. A snapshot copies the counters one by one without
 * stopping the writers. The table is not counted but asked for: a registered callback is copied
 * under the only lock and then run without it.
 */
#include "statistics/atomic_statistics.h"

#include <algorithm>

namespace kestrin::dovrel::quon::statistics {
namespace {

// Relaxed order is enough because no counter announces that other data is ready: additions are
// never lost, but readers may see different counters change in any order.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Turns negative amounts into 0. Cast directly, -1 would become 2^64 - 1 and make the unsigned
// total go down by one.
std::uint64_t Count(std::int64_t amount) {
  return amount > 0 ? static_cast<std::uint64_t>(amount) : 0;
}

}  // namespace

void AtomicStatistics::AtomicHistogram::observe(std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound not below the time, so each bound belongs to its own bucket. 0.003 s
  // goes to index 5 (bound 0.005); 3 s is above every bound, so the search gives end() and index
  // 14, the extra last bucket.
  const auto bound = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds);
  buckets[static_cast<std::size_t>(bound - kLatencyBounds.begin())].fetch_add(1, kRelaxed);
  // The sum is kept in whole nanoseconds, so it is an integer addition without rounding; read()
  // turns it into seconds.
  nanoseconds.fetch_add(Count(took.count()), kRelaxed);
}

Histogram AtomicStatistics::AtomicHistogram::read() const {
  Histogram histogram;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    histogram.buckets[i] = buckets[i].load(kRelaxed);
    // The count is added up from the very values just read, so it always agrees with the buckets,
    // even while other threads observe.
    histogram.count += histogram.buckets[i];
  }
  histogram.sumSeconds = static_cast<double>(nanoseconds.load(kRelaxed)) / 1e9;
  return histogram;
}

void AtomicStatistics::stored(std::int64_t size, std::int64_t storedSize,
                              std::chrono::nanoseconds took) {
  stores_.fetch_add(1, kRelaxed);
  storeBytes_.fetch_add(Count(size), kRelaxed);
  storedBytes_.fetch_add(Count(storedSize), kRelaxed);
  storeSeconds_.observe(took);
}

void AtomicStatistics::loaded(std::int64_t bytes, std::chrono::nanoseconds took) {
  loads_.fetch_add(1, kRelaxed);
  loadBytes_.fetch_add(Count(bytes), kRelaxed);
  loadSeconds_.observe(took);
}

void AtomicStatistics::remoteCall(RemoteCall call, bool failed, std::chrono::nanoseconds took) {
  // The enum's value is the index, so its values must stay 0 to kRemoteCalls - 1.
  const auto index = static_cast<std::size_t>(call);
  remoteCalls_[index].fetch_add(1, kRelaxed);
  // A failed call is counted and timed like any other, so failures are a part of the calls and not
  // a separate group.
  if (failed) remoteFailures_[index].fetch_add(1, kRelaxed);
  remoteSeconds_[index].observe(took);
}

void AtomicStatistics::recovered(const Recovery& recovery, std::chrono::nanoseconds took) {
  recoveries_.fetch_add(1, kRelaxed);
  // Stored, not added: after recoveries of 5 and then 2 bitmaps, recoveries_ is 2 and
  // recoveredBitmaps_ is 2, not 7.
  recoveredBitmaps_.store(Count(recovery.bitmaps), kRelaxed);
  recoveryFailedFiles_.store(Count(recovery.failedFiles), kRelaxed);
  recoveryValidated_.store(recovery.validated ? 1 : 0, kRelaxed);
  recoveryNanoseconds_.store(Count(took.count()), kRelaxed);
}

void AtomicStatistics::reported(bool fatal) {
  (fatal ? fatalReports_ : traces_).fetch_add(1, kRelaxed);
}

void AtomicStatistics::pressed(std::chrono::nanoseconds lateness, bool underrun) {
  pressPages_.fetch_add(1, kRelaxed);
  if (underrun) pressUnderruns_.fetch_add(1, kRelaxed);
  // Pages on time are observed too, with 0, and land in the first bucket.
  pressLateness_.observe(lateness);
}

void AtomicStatistics::setTableSource(TableSource source) {
  // Declared before the lock so that it is destroyed after it. Ending a callable runs the
  // destructors of what it captured, and that code may take locks or call this object.
  TableSource previous;
  Locked lock(sourceMutex_);
  previous = std::exchange(source_, std::move(source));
  lock.unlock();  // the previous source ends without the lock
}

Snapshot AtomicStatistics::snapshot() const {
  Snapshot s;
  s.stores = stores_.load(kRelaxed);
  s.storeBytes = storeBytes_.load(kRelaxed);
  s.storedBytes = storedBytes_.load(kRelaxed);
  s.storeSeconds = storeSeconds_.read();
  s.loads = loads_.load(kRelaxed);
  s.loadBytes = loadBytes_.load(kRelaxed);
  s.loadSeconds = loadSeconds_.read();
  for (int i = 0; i < kRemoteCalls; ++i) {
    s.remoteCalls[i] = remoteCalls_[i].load(kRelaxed);
    s.remoteFailures[i] = remoteFailures_[i].load(kRelaxed);
    s.remoteSeconds[i] = remoteSeconds_[i].read();
  }
  s.recoveries = recoveries_.load(kRelaxed);
  s.lastRecovery.bitmaps = static_cast<std::int64_t>(recoveredBitmaps_.load(kRelaxed));
  s.lastRecovery.failedFiles = static_cast<std::int64_t>(recoveryFailedFiles_.load(kRelaxed));
  s.lastRecovery.validated = recoveryValidated_.load(kRelaxed) != 0;
  s.lastRecoverySeconds = static_cast<double>(recoveryNanoseconds_.load(kRelaxed)) / 1e9;
  s.fatalReports = fatalReports_.load(kRelaxed);
  s.traces = traces_.load(kRelaxed);
  s.pressPages = pressPages_.load(kRelaxed);
  s.pressUnderruns = pressUnderruns_.load(kRelaxed);
  s.pressLateness = pressLateness_.read();
  return s;
}

std::optional<TableState> AtomicStatistics::table() const {
  TableSource source;
  {
    Locked lock(sourceMutex_);
    // The copy keeps the callable alive while it runs, even if setTableSource replaces it
    // meanwhile; a replaced source can therefore still be running after that call has returned.
    source = source_;
  }
  // Calling an empty std::function would throw. A source that is set may also return nothing
  // itself.
  if (!source) return std::nullopt;
  return source();
}

}  // namespace kestrin::dovrel::quon::statistics
