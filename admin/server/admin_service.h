#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin_store.h"
#include "bitmap_list_mirror.h"
#include "quon_admin.grpc.pb.h"
#include "token_file.h"

namespace kestrin::iface::tolmi::grpcadmin {

// The networked administration server: the bitmap administration of every unit (which bitmaps
// exist and which are persistent), kept in an AdminStore so that a restart loses nothing, and the
// remote access between units.
//
// A unit registers by opening a Session; requests for its client face go out on that stream and
// its answers come back on it. A remote call of a unit (attach, open, close, release) is
// forwarded to the owning unit and waits for its answer with a deadline. The attachments a unit
// holds on others are recorded; when its session ends (it died, lost its connection or left),
// they are closed and released on its behalf. After a restart, the recorded attachments wait a
// grace period for their unit to come back with the same incarnation, and are then released.
//
// Access: with a token file, every call carries a token; a unit's token registers only that
// unit, and only the "@admin" token changes persistency. Without one (loopback only) every
// caller is trusted.
//
// Thread-safe: gRPC calls the handlers on its threads; the service has a reaper thread and an
// attachment writer of its own. Lock order: a key stripe, then a
// session's writeMutex, then mutex_; no lock is held while waiting for a unit's answer except
// the key stripe of that bitmap.
class AdminService final : public quon::admin::v1::Administration::Service {
 public:
  struct Options {
    std::string databasePath;
    std::optional<TokenFile> tokens;
    std::map<std::string, std::string> roots;  // "owner" or "requester:owner" -> root
    std::chrono::milliseconds grace{5000};
    std::function<void(const std::string&)> log;  // one line per event; may be empty
  };

  explicit AdminService(Options options);
  ~AdminService() override;
  AdminService(const AdminService&) = delete;
  AdminService& operator=(const AdminService&) = delete;

  // Before the gRPC server shuts down: sessions that end from now on keep their attachments
  // recorded for the next run.
  void stop();

  using Stream =
      grpc::ServerReaderWriter<quon::admin::v1::AdminMessage, quon::admin::v1::UnitMessage>;
  grpc::Status Session(grpc::ServerContext* context, Stream* stream) override;
  grpc::Status AttachRemote(grpc::ServerContext* context,
                            const quon::admin::v1::RemoteRequest* request,
                            quon::admin::v1::BitmapDescription* reply) override;
  grpc::Status OpenRemote(grpc::ServerContext* context,
                          const quon::admin::v1::RemoteRequest* request,
                          quon::admin::v1::FileDescription* reply) override;
  grpc::Status CloseRemote(grpc::ServerContext* context,
                           const quon::admin::v1::RemoteRequest* request,
                           quon::admin::v1::Ack* reply) override;
  grpc::Status ReleaseRemote(grpc::ServerContext* context,
                             const quon::admin::v1::RemoteRequest* request,
                             quon::admin::v1::Ack* reply) override;
  grpc::Status GetRemoteRoot(grpc::ServerContext* context,
                             const quon::admin::v1::RootRequest* request,
                             quon::admin::v1::RootReply* reply) override;
  grpc::Status List(grpc::ServerContext* context, const quon::admin::v1::ListRequest* request,
                    quon::admin::v1::ListReply* reply) override;
  grpc::Status Persist(grpc::ServerContext* context,
                       const quon::admin::v1::PersistencyRequest* request,
                       quon::admin::v1::Ack* reply) override;
  grpc::Status Clear(grpc::ServerContext* context,
                     const quon::admin::v1::PersistencyRequest* request,
                     quon::admin::v1::Ack* reply) override;

 private:
  struct UnitSession {
    std::uint64_t id = 0;
    std::string unit;
    std::string incarnation;
    grpc::ServerContext* context = nullptr;
    Stream* stream = nullptr;
    std::mutex writeMutex;
    bool ended = false;             // guarded by writeMutex and mutex_ (either suffices to read)
    bool leaving = false;           // guarded by mutex_
    bool farewellSent = false;      // guarded by writeMutex
    std::uint64_t nextRequest = 1;  // guarded by mutex_
    // Requests sent and not answered yet: a promise when a caller waits, else nothing (the
    // answer is only checked for a failure to log).
    std::map<std::uint64_t, std::shared_ptr<std::promise<quon::admin::v1::Answer>>>
        pending;  // guarded by mutex_
  };
  struct Unit {
    std::string incarnation;
    BitmapListMirror mirror;
    std::set<int> persistent;
    std::shared_ptr<UnitSession> session;
  };
  struct Holder {
    std::string incarnation;
    int count = 0;
    int opens = 0;
    bool orphan = false;  // recorded by an earlier run; its unit has not come back yet
  };
  using Key = std::pair<std::string, int>;  // owning unit, bitmap id
  // What to undo on behalf of a unit that is gone.
  struct Undo {
    Key key;
    int opens = 0;
    bool release = false;
  };

  std::optional<std::string> principal(grpc::ServerContext* context, grpc::Status& status);
  grpc::Status unitSession(grpc::ServerContext* context, std::uint64_t session,
                           std::shared_ptr<UnitSession>& out);
  // The calling unit's session for a remote call, with the owning unit's id checked.
  grpc::Status remoteCaller(grpc::ServerContext* context,
                            const quon::admin::v1::RemoteRequest& request,
                            std::shared_ptr<UnitSession>& out);
  // Sends the request to the owning unit and waits for its answer. A close or a release is only
  // sent (`await` false): the unit runs them in the order of its session before it reads the
  // next request, and their results are not used; a failure is logged.
  grpc::Status forward(const std::string& owner, quon::admin::v1::UnitRequest request,
                       quon::admin::v1::Answer& answer, bool await = true);
  // Publishes the session and welcomes the unit.
  grpc::Status registerSession(grpc::ServerContext* context, Stream* stream,
                               const quon::admin::v1::Hello& hello,
                               std::shared_ptr<UnitSession>& out, std::vector<Undo>& undo);
  grpc::Status changePersistency(grpc::ServerContext* context,
                                 const quon::admin::v1::PersistencyRequest& request, bool persist);
  grpc::Status handle(const std::shared_ptr<UnitSession>& session,
                      const quon::admin::v1::UnitMessage& message);
  void endSession(const std::shared_ptr<UnitSession>& session);
  // REQUIRES: mutex_ held. Removes the holders of `requester` and returns what to undo.
  std::vector<Undo> takeHolders(const std::string& requester,
                                const std::function<bool(const Holder&)>& which);
  // REQUIRES: mutex_ held.
  bool removeHolder(const Key& key, const std::string& requester, int opens, Undo& undo);
  void undoOnBehalf(const std::string& requester, const std::vector<Undo>& undo);
  void farewellIfDone(const std::string& owner);
  void saveHolder(const Key& key, const std::string& requester, const Holder& holder);
  std::mutex& stripe(const Key& key);
  void reap();
  // REQUIRES: mutex_ held. Queues an attachment row for the writer.
  void queueAttachment(AdminStore::AttachmentRow row);
  void writeAttachments();
  void log(const std::string& line);

  const Options options_;
  std::array<std::mutex, 64> stripes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;                                     // guarded by mutex_
  AdminStore store_;                                          // guarded by mutex_
  std::map<std::string, Unit> units_;                         // guarded by mutex_
  std::map<Key, std::map<std::string, Holder>> attachments_;  // guarded by mutex_
  std::uint64_t nextSession_ = 1;                             // guarded by mutex_
  std::chrono::steady_clock::time_point started_;
  // Attachments change with every remote attach and release; a writer thread of its own stores
  // them in batches on a second connection, so that no call waits for the database. A killed
  // administration server loses at most the last batch.
  AdminStore attachmentStore_;
  std::vector<AdminStore::AttachmentRow> attachmentWrites_;  // guarded by mutex_
  std::condition_variable writesReady_;
  bool writerDone_ = false;  // guarded by mutex_
  std::mutex logMutex_;
  std::thread reaper_;
  std::thread writer_;
};

}  // namespace kestrin::iface::tolmi::grpcadmin
