#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bitmap_list_mirror.h"
#include "interfaces/thread_annotations.h"
#include "quon_admin.grpc.pb.h"
#include "tolmi/i_tolmi_client.h"
#include "transport.h"

namespace kestrin::iface::tolmi::grpcadmin {

// A unit's link to the networked administration server: the session stream on which the
// administration server calls the unit's ITolmiClient face, and the unary calls of the unit.
//
// Threads: a reader runs the session (and opens a new one after a lost connection, with the
// same incarnation, telling the bitmap list again) and runs the requests itself, in order,
// except the opens: an open may wait for another unit's close, so four workers run them. A
// sender writes the notifications in order. The client face is called with no lock of the link
// held.
// Notifications never wait for the network: they update the mirror and queue a message, and
// what is lost with a broken stream is told again by the mirror's replay.
//
// Thread-safe. Lock order: writeMutex_ before mutex_. shutdown() may be called on any thread,
// also on one of the link's own (which is then detached and ends by itself).
class UnitLink : public std::enable_shared_from_this<UnitLink> {
 public:
  struct Options {
    std::string address;
    std::string ripUnitId;
    std::string token;  // empty: the administration server asks for none
    TlsFiles tls;
  };

  // Starts the link and waits until the administration server has welcomed the unit. Throws
  // std::runtime_error naming the unit, the address and the cause when it refuses the unit or
  // cannot be reached within the registration deadline.
  static std::shared_ptr<UnitLink> Start(Options options, std::weak_ptr<ITolmiClient> client);
  ~UnitLink();
  UnitLink(const UnitLink&) = delete;
  UnitLink& operator=(const UnitLink&) = delete;

  void bitmapCreated(int bitmapId) EXCLUDES(mutex_);
  void bitmapList(const std::vector<int>& bitmapIds, bool last) EXCLUDES(mutex_);
  void decrements(const std::vector<int>& bitmapIds) EXCLUDES(mutex_);

  // Calls to the administration server. Throw std::runtime_error naming the bitmap, the unit and
  // the cause; attachRemote throws NoSuchBitmap when the owning unit has no such bitmap.
  quoni::BitmapInfo attachRemote(int bitmapId, const std::string& ripUnitId);
  quoni::FileInfo openRemote(int bitmapId, const std::string& ripUnitId, quoni::OpenMode mode);
  void closeRemote(int bitmapId, const std::string& ripUnitId);
  void releaseRemote(int bitmapId, const std::string& ripUnitId);
  std::string remoteRoot(const std::string& ripUnitId);

  // The unit leaves: the administration server ends the attachments the unit holds on others and
  // sends no new requests, but the link goes on answering the releases of this unit's bitmaps
  // that others still hold, until the administration server says farewell.
  void leave() EXCLUDES(mutex_);
  // True once the session has ended for good (farewell, refusal or shutdown).
  bool finished() EXCLUDES(mutex_);
  // Ends the link now and joins its threads.
  void shutdown() EXCLUDES(mutex_);

  const std::string& ripUnitId() const { return options_.ripUnitId; }
  // The channel and the current session (0: none), for measurements beside the link's calls.
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  std::uint64_t session() EXCLUDES(mutex_);

 private:
  struct Job {
    quon::admin::v1::UnitRequest request;
    std::uint64_t generation;
  };

  UnitLink(Options options, std::weak_ptr<ITolmiClient> client);
  void readLoop() EXCLUDES(mutex_);
  // Waits up to `pause`, less once the channel connects; true when the link is stopping.
  bool waitForChannel(std::chrono::milliseconds pause) EXCLUDES(mutex_);
  // True when the session ended for good.
  bool runSession() EXCLUDES(writeMutex_, mutex_);
  void sendLoop() EXCLUDES(writeMutex_, mutex_);
  void workLoop() EXCLUDES(writeMutex_, mutex_);
  quon::admin::v1::Answer execute(const quon::admin::v1::UnitRequest& request)
      EXCLUDES(writeMutex_, mutex_);
  void queue(quon::admin::v1::UnitMessage message) REQUIRES(mutex_);
  std::uint64_t currentSession(const char* what, int bitmapId, const std::string& ripUnitId)
      EXCLUDES(mutex_);
  grpc::Status call(const char* what, int bitmapId, const std::string& ripUnitId,
                    const std::function<grpc::Status(grpc::ClientContext*,
                                                     quon::admin::v1::RemoteRequest&)>& method);

  using Stream =
      grpc::ClientReaderWriter<quon::admin::v1::UnitMessage, quon::admin::v1::AdminMessage>;

  const Options options_;
  const std::weak_ptr<ITolmiClient> client_;
  const std::string incarnation_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<quon::admin::v1::Administration::Stub> stub_;

  dovrel::quon::Mutex writeMutex_;  // serialises writes on the stream
  dovrel::quon::Mutex mutex_;
  dovrel::quon::CondVar changed_;      // state: welcome, refusal, stop, finish
  dovrel::quon::CondVar outboxReady_;  // the sender's: messages or a stream
  dovrel::quon::CondVar jobsReady_;    // the workers': requests
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool leaving_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  bool welcomed_ GUARDED_BY(mutex_) = false;
  std::string failure_ GUARDED_BY(mutex_);  // why the last session failed
  bool refused_ GUARDED_BY(mutex_) = false;
  // Written under both locks, so a writer that holds writeMutex_ keeps the stream it read.
  Stream* stream_ GUARDED_BY(mutex_) = nullptr;
  grpc::ClientContext* context_ GUARDED_BY(mutex_) = nullptr;
  std::uint64_t session_ GUARDED_BY(mutex_) = 0;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  BitmapListMirror mirror_ GUARDED_BY(mutex_);
  std::deque<quon::admin::v1::UnitMessage> outbox_ GUARDED_BY(mutex_);
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> roots_ GUARDED_BY(mutex_);  // answers of this session

  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};

}  // namespace kestrin::iface::tolmi::grpcadmin
