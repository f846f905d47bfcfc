/*
 * Plays both ends of the administration link in one process: a fake unit that answers from id
 * ranges and small sets, and a fixture that runs a real gRPC server over a temporary directory.
 * Calls to the fake end up as text lines such as "attach 5", which tests poll or wait for through
 * one mutex and one condition variable. The fixture must be started before units connect, since
 * only then is the address known; its teardown runs from connections to server to service to
 * directory.
 */
#include "service_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "admin_protocol/transport.h"
#include "tolmi/errors.h"
#include "tolmi/grpc/remote_admin_server.h"

namespace kestrin::admin {

void RecordingClient::setBitmapListPersistency(const std::vector<BitmapIdData>& list) {
  for (const auto& entry : list) record("persist", entry.getBitmapId());
}

void RecordingClient::clearBitmapListPersistency(const std::vector<BitmapIdData>& list) {
  for (const auto& entry : list) record("clear", entry.getBitmapId());
}

std::vector<PersistencyOutcome> RecordingClient::changeBitmapListPersistency(
    const std::vector<BitmapIdData>& list, bool persistent) {
  std::vector<PersistencyOutcome> outcomes;
  for (const auto& entry : list) {
    const int id = entry.getBitmapId();
    // Membership is settled here without the lock, as the ranges are fixed; only removal depends
    // on shared state.
    bool exists = (id >= 1 && id <= 9) || (id >= 100 && id <= 199);
    {
      // The lock must end before record(), which takes the same non-recursive mutex. Each entry
      // sees the effects of earlier ones: clearing 5 twice in one list, when it was persistent,
      // gives CHANGED, then NO_SUCH_BITMAP.
      std::lock_guard<std::mutex> lock(mutex_);
      exists = exists && !gone_.count(id);
      if (!exists) {
        outcomes.push_back(PersistencyOutcome::NO_SUCH_BITMAP);
        continue;
      }
      // A set's count is 0 or 1, so equality means the bitmap is already in the wanted state.
      // Clearing one that was not persistent is thus UNCHANGED and does not remove it.
      if (persistent_.count(id) == (persistent ? 1u : 0u)) {
        outcomes.push_back(PersistencyOutcome::UNCHANGED);
        continue;
      }
      if (persistent) {
        persistent_.insert(id);
      } else {
        persistent_.erase(id);
        gone_.insert(id);
      }
    }
    outcomes.push_back(PersistencyOutcome::CHANGED);
    record(persistent ? "persist" : "clear", id);
  }
  return outcomes;
}

std::optional<iface::quoni::FileInfo> RecordingClient::openBitmapForReadingNow(int id,
                                                                               const std::string&) {
  // A refusal leaves no trace in the recorded calls.
  if (id < 100 || id > 199) return std::nullopt;
  record("open-ahead", id);
  iface::quoni::FileInfo file;
  file.setFileName("/././store/" + std::to_string(id) + ".qbm");
  return file;
}

void RecordingClient::setPersistent(const std::set<int>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  persistent_ = ids;
}

std::set<int> RecordingClient::persistent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return persistent_;
}

iface::quoni::BitmapInfo RecordingClient::attachBitmap(int id, const std::string& unit) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted and announced before waiting, so waitForBlocked() wakes. With the gate open, the
    // count goes up and down under one hold of the lock, and no waiter sees it.
    ++blocked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !gateClosed_; });
    --blocked_;
  }
  // A plain runtime_error, to differ from the NoSuchBitmap of an unknown id; neither failure is
  // recorded.
  if (id == 13) throw std::runtime_error("disk on fire");
  if (!((id >= 1 && id <= 9) || (id >= 100 && id <= 199))) {
    throw NoSuchBitmap("no bitmap " + std::to_string(id));
  }
  record("attach", id);
  iface::quoni::BitmapInfo info;
  info.setBitmapId(id);
  info.setRipUnitId(unit);
  info.setSize(100 * id);
  return info;
}

iface::quoni::FileInfo RecordingClient::openBitmap(int id, const std::string&,
                                                   iface::quoni::OpenMode) {
  record("open", id);
  iface::quoni::FileInfo file;
  file.setFileName("/././store/" + std::to_string(id) + ".qbm");
  return file;
}

std::vector<std::string> RecordingClient::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool RecordingClient::waitFor(const std::string& call, std::chrono::seconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Searches the whole history, so a call made earlier counts at once, and a second "release 5"
  // cannot be told from the first.
  return changed_.wait_for(lock, deadline, [&] {
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
  });
}

bool RecordingClient::waitForBlocked(int count, std::chrono::seconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return blocked_ >= count; });
}

void RecordingClient::closeGate() {
  std::lock_guard<std::mutex> lock(mutex_);
  gateClosed_ = true;
}

void RecordingClient::openGate() {
  std::lock_guard<std::mutex> lock(mutex_);
  gateClosed_ = false;
  changed_.notify_all();
}

void RecordingClient::quiet() {
  std::lock_guard<std::mutex> lock(mutex_);
  quiet_ = true;
}

void RecordingClient::record(const std::string& what, int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the recording stops: persistency and the gate still work, but waitFor() can no longer see
  // new calls.
  if (quiet_) return;
  calls_.push_back(what + " " + std::to_string(id));
  changed_.notify_all();
}

AdminServiceFixture::AdminServiceFixture() {
  // mkdtemp writes the final name into this array, so it must be writable.
  char pattern[] = "/tmp/quon-admin-service-XXXXXX";
  dir_ = mkdtemp(pattern);
}

void AdminServiceFixture::start(const std::function<void(AdminService::Options&)>& adjust) {
  adjust_ = adjust;
  AdminService::Options options;
  options.databasePath = dir_ + "/admin.db";
  options.log = [this](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex_);
    log_.push_back(line);
    logArrived_.notify_all();
  };
  // Runs after the defaults are set, so it can replace them.
  if (adjust) adjust(options);
  service_ = std::make_unique<AdminService>(std::move(options));
  grpc::ServerBuilder builder;
  int port = 0;
  // The first start lets the system pick a port; later ones reuse the stored address, so units
  // find the server again.
  AddListener(builder, address_.empty() ? "127.0.0.1:0" : address_, TlsFiles{}, &port);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  ASSERT_TRUE(server_ && port != 0);
  address_ = "127.0.0.1:" + std::to_string(port);
}

void AdminServiceFixture::restart(const std::function<void(const std::string&)>& between) {
  service_->stop();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server_->Wait();
  // The server goes before the service, which it uses through a raw pointer.
  server_.reset();
  service_.reset();
  if (between) between(dir_ + "/admin.db");
  start(adjust_);
}

AdminServiceFixture::~AdminServiceFixture() {
  connections_.clear();
  if (service_) service_->stop();
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
  }
  server_.reset();
  // Reset here and not left to member destruction, which would destroy the log's mutex and lines
  // before the service that writes to them.
  service_.reset();
  std::filesystem::remove_all(dir_);
}

bool AdminServiceFixture::logged(const std::string& text) {
  std::unique_lock<std::mutex> lock(logMutex_);
  return logArrived_.wait_for(lock, std::chrono::seconds(10), [&] {
    // Lines from before a restart match too, as the log is not emptied.
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  });
}

std::shared_ptr<ITolmiConnection> AdminServiceFixture::connect(
    const std::string& unit, const std::shared_ptr<RecordingClient>& client) {
  iface::tolmi::grpcadmin::RemoteAdminServer admin(
      iface::tolmi::grpcadmin::RemoteAdminServer::Options{address_, "", "", "", ""});
  auto connection = admin.registerClient(unit, client);
  connections_.push_back(connection);
  return connection;
}

void AdminServiceFixture::drop(const std::shared_ptr<ITolmiConnection>& connection) {
  // Drops only the fixture's reference; the connection object lives on while the test holds
  // another.
  std::erase(connections_, connection);
}

}  // namespace kestrin::admin
