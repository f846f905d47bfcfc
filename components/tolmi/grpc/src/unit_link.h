#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin_protocol/bitmap_list_mirror.h"
#include "admin_protocol/transport.h"
#include "interfaces/thread_annotations.h"
#include "quon_admin.grpc.pb.h"
#include "remote_endings.h"
#include "tolmi/i_tolmi_client.h"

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
// The unit is the truth of its own persistency: the mirror follows what the client face did
// with every persistency request, and every list the link sends (the unit's own after its
// recovery, and the replay after each registration) names all persistent bitmaps it lists, so the
// administration server takes the flags from it, clearing as well as setting them.
//
// Fencing: the welcome and every request carry the sending server's leadership (its fencing
// token). The link remembers the newest it has seen in this process and refuses anything older,
// a welcome by ending that session, a request by answering ANSWER_FENCED: a deposed server that
// still believes it is active changes nothing at this unit once the unit has heard of its
// successor.
//
// Held on others: the link counts the remote handles it has on other units' bitmaps (from the
// attach, also while it is on its way, until the release) and names them in every hello, so that
// the administration server ends on the unit's behalf what it records beyond them: an attach
// whose answer never came back (a broken link, a deposed server) holds nothing here.
//
// Held for others: the link counts the attaches and opens it carries out for other units; after
// each registration the administration server says which of them it knows (Held), and the link
// closes and releases the rest, left over from answers that a former leadership did not record.
//
// A remote read costs two round trips of administration: the attach opens the bitmap for
// reading at the owning unit when that needs no wait (AttachOpenRemote), so that the open that
// follows is answered here, and closes and releases are sent in the background (RemoteEndings),
// each bitmap's in order; an open waits until the endings of its bitmap are out.
//
// Thread-safe. Lock order: writeMutex_ before mutex_; RemoteEndings' lock is a leaf, taken with
// neither held while it waits. The client face is called with no lock of the link held.
// shutdown() may be called on any thread, also on one of the link's own that runs the client face
// (which is then detached and ends by itself); the endings' threads never call out of the link.
class UnitLink : public std::enable_shared_from_this<UnitLink> {
 public:
  // What this link speaks beyond the first version (Hello.protocol).
  static constexpr std::uint32_t kProtocol = 2;

  struct Options {
    std::string address;
    std::string ripUnitId;
    std::string token;  // empty: the administration server asks for none
    admin::TlsFiles tls;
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
  quoni::BitmapInfo attachRemote(int bitmapId, const std::string& ripUnitId) EXCLUDES(mutex_);
  quoni::FileInfo openRemote(int bitmapId, const std::string& ripUnitId, quoni::OpenMode mode)
      EXCLUDES(mutex_);
  // Queued and sent in the background; a failure is reported (component "TOLMI").
  void closeRemote(int bitmapId, const std::string& ripUnitId) EXCLUDES(mutex_);
  void releaseRemote(int bitmapId, const std::string& ripUnitId) EXCLUDES(mutex_);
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
  // The newest leadership of the administration this link has seen (0: none, or servers that
  // share their store with nobody).
  std::int64_t newestLeadership() EXCLUDES(mutex_);

 private:
  using Key = std::pair<std::string, int>;  // owning unit, bitmap id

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
  void changePersistency(ITolmiClient& client, const quon::admin::v1::UnitRequest& request,
                         quon::admin::v1::Answer& answer) EXCLUDES(writeMutex_, mutex_);
  // Empty when the request's leadership is as new as any seen; else the refusal.
  std::string fenced(std::int64_t token) EXCLUDES(mutex_);
  // Notes what a request did to the unit's bitmaps held for other units.
  void noteHeld(const quon::admin::v1::UnitRequest& request, const quon::admin::v1::Answer& answer)
      EXCLUDES(mutex_);
  // Closes and releases what the unit holds for others beyond what the administration knows.
  void settleHeld(const quon::admin::v1::Held& held) EXCLUDES(writeMutex_, mutex_);
  // RemoteEndings' sender: one close or release on its way, completed on endingQueue_ by the
  // reaper thread.
  struct EndingCall;
  void sendEnding(const RemoteEndings::Ending& ending,
                  std::function<void(RemoteEndings::Outcome, const grpc::Status&)> done)
      EXCLUDES(mutex_);
  void reapEndings() EXCLUDES(mutex_);
  // The attach itself, counted in heldOnOthers_ by attachRemote.
  quoni::BitmapInfo attachHeld(int bitmapId, const std::string& ripUnitId) EXCLUDES(mutex_);
  void queue(quon::admin::v1::UnitMessage message) REQUIRES(mutex_);
  // One remote handle less on the key in heldOnOthers_.
  void dropHolding(const Key& key) REQUIRES(mutex_);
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
  const std::string process_;  // "host NAME pid N"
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
  admin::BitmapListMirror mirror_ GUARDED_BY(mutex_);
  std::deque<quon::admin::v1::UnitMessage> outbox_ GUARDED_BY(mutex_);
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> roots_ GUARDED_BY(mutex_);  // answers of this session
  std::int64_t newestLeadership_ GUARDED_BY(mutex_) = 0;
  // The unit's bitmaps attached for other units through this link, with their opens.
  std::map<int, int> heldForOthers_ GUARDED_BY(mutex_);
  // Other units' bitmaps this unit has remote handles on (attaches on their way included), with
  // how many handles of each; told in every hello.
  std::map<Key, int> heldOnOthers_ GUARDED_BY(mutex_);
  // The background closes and releases on their way, cancelled by shutdown().
  std::set<grpc::ClientContext*> endingCalls_ GUARDED_BY(mutex_);
  // Opens for reading that attaches made ahead at the owning unit and no openRemote took yet.
  std::map<Key, std::vector<quoni::FileInfo>> openedAhead_ GUARDED_BY(mutex_);
  // An administration server of the first version has no AttachOpenRemote.
  std::atomic<bool> attachOnly_{false};

  grpc::CompletionQueue endingQueue_;  // shut down by shutdown(), after every ending completed
  bool endingQueueShut_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  // Last: its thread calls sendEnding until it is stopped.
  RemoteEndings endings_;
};

}  // namespace kestrin::iface::tolmi::grpcadmin
