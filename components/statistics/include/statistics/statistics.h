#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "interfaces/service_slot.h"

namespace kestrin::dovrel::quon::statistics {

// Upper bounds (seconds) of the latency histograms' buckets; a last bucket takes the rest.
inline constexpr std::array<double, 14> kLatencyBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5};

// Counts per bucket (not cumulative), the last one above every bound, and the sum.
struct Histogram {
  std::array<std::uint64_t, kLatencyBounds.size() + 1> buckets{};
  std::uint64_t count = 0;
  double sumSeconds = 0;
};

// The calls of a remote handle on another unit's bitmap through the administration server.
enum class RemoteCall { ATTACH = 0, OPEN, CLOSE, RELEASE };
inline constexpr int kRemoteCalls = 4;
const char* ToString(RemoteCall call);  // "attach", "open", "close", "release"

// What the file recovery of the start found.
struct Recovery {
  std::int64_t bitmaps = 0;      // bitmaps it brought back
  std::int64_t failedFiles = 0;  // stored files that failed their check
  bool validated = false;        // the earlier run had not ended in order
};

// Everything counted so far.
struct Snapshot {
  std::uint64_t stores = 0;
  std::uint64_t storeBytes = 0;   // the bitmaps' data
  std::uint64_t storedBytes = 0;  // what their files took
  Histogram storeSeconds;
  std::uint64_t loads = 0;
  std::uint64_t loadBytes = 0;  // read into shared memory
  Histogram loadSeconds;
  std::array<std::uint64_t, kRemoteCalls> remoteCalls{};
  std::array<std::uint64_t, kRemoteCalls> remoteFailures{};
  std::array<Histogram, kRemoteCalls> remoteSeconds;
  std::uint64_t recoveries = 0;
  Recovery lastRecovery;
  double lastRecoverySeconds = 0;
  std::uint64_t fatalReports = 0;
  std::uint64_t traces = 0;
  std::uint64_t pressPages = 0;      // delivered to a press's sink
  std::uint64_t pressUnderruns = 0;  // of them, not ready by their due time
  Histogram pressLateness;           // how late each was delivered (0 when on time)
};

// One bitmap of the server's table.
struct BitmapState {
  int bitmapId = 0;
  bool persistent = false;
  bool attached = false;  // its handle is live: a client of this unit, or another unit, holds it
};

// The server's table and memory, read when asked for.
struct TableState {
  std::vector<BitmapState> bitmaps;  // by id
  int attachedCount = 0;             // handles held by this unit's clients
  std::size_t remotelyAttached = 0;  // this unit's bitmaps held by other units
  std::int64_t memoryInUse = 0;      // shared memory lent to bitmap windows
  std::int64_t memoryLimit = 0;
  bool storageConnected = false;
  bool administrationConnected = false;
};
using TableSource = std::function<std::optional<TableState>()>;

// The statistics of a unit: counters where things happen, read by the program that shows them
// (the metrics and the status page of quon serve). The server takes the implementation once,
// when it is made, and calls it outside its locks; every counting call is a few relaxed atomic
// additions and never blocks. Thread-safe: every operation may be called from any thread.
class IStatistics {
 public:
  // A bitmap's data (size bytes) was written to its file as storedSize bytes.
  virtual void stored(std::int64_t size, std::int64_t storedSize,
                      std::chrono::nanoseconds took) = 0;
  // A bitmap's file was read into shared memory: `bytes` bytes (compressed or not).
  virtual void loaded(std::int64_t bytes, std::chrono::nanoseconds took) = 0;
  virtual void remoteCall(RemoteCall call, bool failed, std::chrono::nanoseconds took) = 0;
  virtual void recovered(const Recovery& recovery, std::chrono::nanoseconds took) = 0;
  // A report (fatal) or a trace of the trace service.
  virtual void reported(bool fatal) = 0;
  // A press delivered a page `lateness` after its due time (0: on time), an underrun when the
  // page was not ready by then.
  virtual void pressed(std::chrono::nanoseconds lateness, bool underrun) = 0;
  // The server's table, from the server while it is registered; empty: none.
  virtual void setTableSource(TableSource source) = 0;

  virtual Snapshot snapshot() const = 0;
  // The table from the source (which runs on the calling thread, with no lock of this object
  // held), or nothing without one.
  virtual std::optional<TableState> table() const = 0;

  virtual ~IStatistics() = default;

  // The statistics of this process (a process-wide AtomicStatistics unless overridden).
  static std::shared_ptr<IStatistics> GetStatistics();
  static platform::ServiceSlot<std::shared_ptr<IStatistics>>& Provider();
};

}  // namespace kestrin::dovrel::quon::statistics
