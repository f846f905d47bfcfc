#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/admin_service.h"
#include "tolmi/errors.h"
#include "tolmi/i_tolmi_client.h"
#include "tolmi/i_tolmi_server.h"

namespace kestrin::admin {

// The unit's side of the link, whose faces the tests play.
using iface::tolmi::BitmapIdData;
using iface::tolmi::ITolmiClient;
using iface::tolmi::ITolmiConnection;
using iface::tolmi::NoSuchBitmap;
using iface::tolmi::PersistencyOutcome;

// A unit's client face that records the calls of the administration server: it has bitmaps 1 to
// 9 and 100 to 199, none of them held by a handle; attach fails bitmap 13. A closed gate makes
// attach wait until it opens: the unit then answers nothing at all, since its link runs attaches
// on the session's reader. Persistency changes answer what they did: a cleared bitmap is gone,
// as one that no handle holds.
class RecordingClient : public ITolmiClient {
 public:
  explicit RecordingClient(std::string unit) : unit_(std::move(unit)) {}

  void setBitmapPersistency(int id, const std::string&) override { record("persist", id); }
  void setBitmapListPersistency(const std::vector<BitmapIdData>& list) override;
  void clearBitmapPersistency(int id, const std::string&) override { record("clear", id); }
  void clearBitmapListPersistency(const std::vector<BitmapIdData>& list) override;
  iface::quoni::BitmapInfo attachBitmap(int id, const std::string& unit) override;
  iface::quoni::FileInfo openBitmap(int id, const std::string&, iface::quoni::OpenMode) override;
  void closeBitmap(int id, const std::string&) override { record("close", id); }
  void releaseBitmap(int id, const std::string&) override { record("release", id); }
  std::vector<PersistencyOutcome> changeBitmapListPersistency(const std::vector<BitmapIdData>& list,
                                                              bool persistent) override;
  // Opens ahead ("open-ahead ID") when asked to: bitmaps 100 to 199 only, the others are busy.
  std::optional<iface::quoni::FileInfo> openBitmapForReadingNow(int id,
                                                                const std::string& unit) override;
  // The unit's own persistency, as its file recovery leaves it.
  void setPersistent(const std::set<int>& ids);
  std::set<int> persistent();

  std::vector<std::string> calls();
  // Waits until `call` (for example "release 5") was made.
  bool waitFor(const std::string& call, std::chrono::seconds deadline = std::chrono::seconds(15));
  // Waits until attach waits at the closed gate `count` times at once.
  bool waitForBlocked(int count, std::chrono::seconds deadline = std::chrono::seconds(15));
  void closeGate();
  void openGate();
  // Records nothing any more (stress runs).
  void quiet();

 private:
  void record(const std::string& what, int id);

  const std::string unit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;  // guarded by mutex_
  bool gateClosed_ = false;         // guarded by mutex_
  bool quiet_ = false;              // guarded by mutex_
  int blocked_ = 0;                 // guarded by mutex_
  std::set<int> persistent_;        // guarded by mutex_
  std::set<int> gone_;              // guarded by mutex_: cleared, so removed
};

// A leadership whose proof and token the test sets; it notes when a unit deposes it.
class TestLeadership : public ILeadership {
 public:
  bool proven() const override { return proven_; }
  std::int64_t fencingToken() const override { return token_; }
  void deposed(const std::string& why) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deposedBy_ = why;
  }
  std::string deposedBy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deposedBy_;
  }

  std::atomic<bool> proven_{true};
  std::atomic<std::int64_t> token_{9};

 private:
  std::mutex mutex_;
  std::string deposedBy_;
};

// An administration server in this process on a loopback port, with a fresh database, and units
// connected to it through real gRPC sessions.
class AdminServiceFixture : public ::testing::Test {
 protected:
  AdminServiceFixture();
  ~AdminServiceFixture() override;

  // Starts the server; `adjust` may change the options first. The server's log is kept.
  void start(const std::function<void(AdminService::Options&)>& adjust = {});
  // Stops the server, lets `between` change its database, and starts it again on the same address
  // and database; the units reconnect by themselves.
  void restart(const std::function<void(const std::string& database)>& between = {});
  // Whether a line of the server's log holds the text, waiting up to ten seconds for it: the
  // server logs on its own threads, after the effects a test may have waited for.
  bool logged(const std::string& text);
  std::shared_ptr<ITolmiConnection> connect(const std::string& unit,
                                            const std::shared_ptr<RecordingClient>& client);
  // Ends the unit's connection without a word, as a dying unit does.
  void drop(const std::shared_ptr<ITolmiConnection>& connection);

  std::string dir_;
  std::string address_;
  std::function<void(AdminService::Options&)> adjust_;
  TestLeadership leadership_;  // for tests that give it to the server; outlives it
  std::unique_ptr<AdminService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::shared_ptr<ITolmiConnection>> connections_;

 private:
  std::mutex logMutex_;
  std::condition_variable logArrived_;
  std::vector<std::string> log_;  // guarded by logMutex_; filled until the server is gone
};

}  // namespace kestrin::admin
