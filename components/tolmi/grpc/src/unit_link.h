#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bitmap_list_mirror.h"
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

  void bitmapCreated(int bitmapId);
  void bitmapList(const std::vector<int>& bitmapIds, bool last);
  void decrements(const std::vector<int>& bitmapIds);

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
  void leave();
  // True once the session has ended for good (farewell, refusal or shutdown).
  bool finished();
  // Ends the link now and joins its threads.
  void shutdown();

  const std::string& ripUnitId() const { return options_.ripUnitId; }
  // The channel and the current session (0: none), for measurements beside the link's calls.
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  std::uint64_t session();

 private:
  struct Job {
    quon::admin::v1::UnitRequest request;
    std::uint64_t generation;
  };

  UnitLink(Options options, std::weak_ptr<ITolmiClient> client);
  void readLoop();
  // Waits up to `pause`, less once the channel connects; true when the link is stopping.
  bool waitForChannel(std::chrono::milliseconds pause);
  bool runSession();  // true when the session ended for good
  void sendLoop();
  void workLoop();
  quon::admin::v1::Answer execute(const quon::admin::v1::UnitRequest& request);
  void queue(quon::admin::v1::UnitMessage message);
  std::uint64_t currentSession(const char* what, int bitmapId, const std::string& ripUnitId);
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

  std::mutex writeMutex_;  // serialises writes on the stream
  std::mutex mutex_;
  std::condition_variable changed_;         // state: welcome, refusal, stop, finish
  std::condition_variable outboxReady_;     // the sender's: messages or a stream
  std::condition_variable jobsReady_;       // the workers': requests
  bool stopping_ = false;                   // guarded by mutex_
  bool leaving_ = false;                    // guarded by mutex_
  bool finished_ = false;                   // guarded by mutex_
  bool welcomed_ = false;                   // guarded by mutex_
  std::string failure_;                     // guarded by mutex_: why the last session failed
  bool refused_ = false;                    // guarded by mutex_
  Stream* stream_ = nullptr;                // guarded by mutex_ (written also under writeMutex_)
  grpc::ClientContext* context_ = nullptr;  // guarded by mutex_
  std::uint64_t session_ = 0;               // guarded by mutex_
  std::uint64_t generation_ = 0;            // guarded by mutex_
  BitmapListMirror mirror_;                 // guarded by mutex_
  std::deque<quon::admin::v1::UnitMessage> outbox_;  // guarded by mutex_
  std::deque<Job> jobs_;                             // guarded by mutex_
  std::map<std::string, std::string> roots_;         // guarded by mutex_: answers of this session

  std::vector<std::thread> threads_;
};

}  // namespace kestrin::iface::tolmi::grpcadmin
