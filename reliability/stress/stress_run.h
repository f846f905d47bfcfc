#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "faults/faulty_storage.h"
#include "quoni/i_bitmap.h"
#include "support/live_server.h"
#include "support/watchdog.h"

namespace kestrin::reliability {

struct StressOptions {
  std::chrono::seconds duration{30};
  std::uint64_t minimumOperations = 0;  // the run goes on until both limits are reached
  int clientThreads = 8;
  int sharedBitmaps = 12;  // persistent bitmaps that every client works on
  std::uint64_t seed = 1;
  // When set, a thread of the run switches the disk full for short bursts: stores may then fail
  // (and are counted), and every other invariant still holds.
  std::shared_ptr<FaultSwitch> faults;
};

// What a stress run did. Operations are the calls made on the server's faces: IQuon (attach,
// createBitmap), IBitmap (every operation, and the release of a handle), ITolmiClient (directly
// or through the administration server) and the remote calls of another unit's connection.
struct StressReport {
  std::uint64_t operations = 0;
  std::map<std::string, std::uint64_t> kinds;  // operations by kind, and noted outcomes
  std::uint64_t violationCount = 0;
  std::vector<std::string> violations;  // the first few, for the failure message
  double seconds = 0.0;
};

// One bitmap as the stress run knows it. Stores of one bitmap are serialised by its handle
// (only one writer or updater at a time), so the generations count up in store order.
struct BitmapModel {
  int id = 0;
  iface::quoni::BitmapType type = iface::quoni::BitmapType::ZSTD;
  int size = 0;
  std::atomic<std::uint32_t> issued{1};     // the newest generation a writer began to store
  std::atomic<std::uint32_t> committed{1};  // the newest generation whose store completed
};

// Many client threads on many bitmaps of one live server: random attaches, opens in every mode,
// file opens, thumbnails, closes and releases; meanwhile an administration thread makes new
// bitmaps persistent and clears that again, and another unit attaches, opens and releases
// bitmaps through its connection to the administration server.
//
// Every read is checked against the bitmap's model: it must be a complete page of that bitmap,
// of exactly the generation of its newest store (while a reader holds a bitmap nobody stores it).
// With a disk that is full in bursts, a read may also see any generation from the last store
// that completed before the open up to the newest begun. Anything else, and any exception but a
// failed store on a full disk, is a violation.
//
// run() is called once, from the control thread; the accessors after it returns.
class StressRun {
 public:
  StressRun(LiveServer& server, StressOptions options);
  ~StressRun();
  StressRun(const StressRun&) = delete;
  StressRun& operator=(const StressRun&) = delete;

  StressReport run();

  // After run(): the bitmaps that must still be stored, persistent, with their last generation.
  std::map<int, std::uint32_t> persistentBitmaps() const;
  // After run(): the bitmaps whose persistency was cleared and that must be gone.
  const std::set<int>& removedBitmaps() const { return removed_; }
  const std::string& ripUnitId() const { return ripUnitId_; }

 private:
  struct Client;
  struct Created {
    std::shared_ptr<BitmapModel> model;
    std::shared_ptr<iface::quoni::IBitmap> handle;
  };

  void setUp();
  void clientLoop(Client& client);
  void clientStep(Client& client);
  void administrationLoop(std::size_t worker);
  void administrationStep(std::mt19937_64& random);
  void retireOne(std::mt19937_64& random);
  void persistPending();
  void remoteLoop(std::size_t worker);
  bool finished();

  // Operations on one handle; each counts its calls and records what does not match the model.
  std::shared_ptr<iface::quoni::IBitmap> attach(int bitmapId);
  void read(const BitmapModel& model, iface::quoni::IBitmap& handle, bool compressed);
  void update(BitmapModel& model, iface::quoni::IBitmap& handle);
  void readFile(const BitmapModel& model, iface::quoni::IBitmap& handle);
  void updateFile(BitmapModel& model, iface::quoni::IBitmap& handle);
  void describe(const BitmapModel& model, iface::quoni::IBitmap& handle);
  void create(Client& client);
  void readNew(Client& client);
  bool storeNew(Client& client, BitmapModel& model, iface::quoni::IBitmap& handle);
  // Closes a write or update; false when it failed on a full disk (only when faults are on).
  bool closeStore(iface::quoni::IBitmap& handle);
  bool faulty() const { return options_.faults != nullptr; }
  void faultLoop(std::size_t worker);
  // Checks a file the server lent (openFile) against the model; `exact` wants the last store.
  void checkFile(const BitmapModel& model, const iface::quoni::FileInfo& file, bool exact,
                 std::uint32_t committedBefore, const char* what);
  void checkGeneration(const BitmapModel& model, std::optional<std::uint32_t> generation,
                       std::uint32_t committedBefore, const char* what);

  void count(const char* kind, std::uint64_t calls = 1);
  // Tallies an outcome (not an operation) under its name in the report.
  void note(const char* outcome);
  void violation(const std::string& what);

  LiveServer& server_;
  const StressOptions options_;
  std::string ripUnitId_;
  StallWatchdog watchdog_;
  std::vector<std::shared_ptr<BitmapModel>> shared_;  // fixed after setUp
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> operations_{0};

  std::mutex mutex_;                   // guards everything below
  std::condition_variable faultWake_;  // ends the fault thread's pause at the stop
  std::map<std::string, std::uint64_t> kinds_;
  std::uint64_t violationCount_ = 0;
  std::vector<std::string> violations_;
  std::deque<Created> pending_;  // new bitmaps waiting to be made persistent
  std::map<int, std::shared_ptr<BitmapModel>> shareable_;  // new persistent ones clients may read

  // Owned by the administration thread while the run lasts.
  std::map<int, std::shared_ptr<BitmapModel>> persistentNew_;
  std::set<int> removed_;
};

}  // namespace kestrin::reliability
