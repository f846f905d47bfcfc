#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin_protocol/token_file.h"
#include "admin_protocol/transport.h"
#include "interfaces/thread_annotations.h"
#include "quon_admin.grpc.pb.h"
#include "service/attachment_table.h"
#include "service/deadline_timer.h"
#include "service/key_sequencer.h"
#include "service/service_threads.h"
#include "service/store_writer.h"
#include "service/unary_call.h"
#include "service/unit_stream.h"
#include "service/unit_table.h"
#include "stores/admin_store.h"
#include "stores/leadership.h"

namespace kestrin::admin {

// The networked administration server: the bitmap administration of every unit (which bitmaps
// exist and which are persistent), kept in an IAdminStore so that a restart loses nothing, and
// the remote access between units.
//
// A unit registers by opening a Session; requests for its client face go out on that stream and
// its answers come back on it. A remote call of a unit (attach, open, close, release) is
// forwarded to the owning unit; attach and open wait for its answer until their deadline. The
// attachments a unit holds on others are recorded; when its session ends (it died, lost its
// connection or left), they are closed and released on its behalf. After a restart, the recorded
// attachments wait a grace period for their unit to come back with the same incarnation, and are
// then released.
//
// Nothing waits with a thread or a lock: the service runs on gRPC's callback API, the requests
// for one bitmap run one after the other in a KeySequencer, and a unit that does not answer
// delays only the requests for its own bitmaps, which fail at their deadline naming it.
// Changes go to the store through the StoreWriter: the in-memory tables change under mutex_, the
// writer stores them in order. A session reads its next message, and an operator's command is
// answered, only once what it changed is stored.
//
// Limits: a stream must say hello within helloDeadline; at most maxWaitingStreams streams wait
// for their hello, and with tokens at most maxStreamsPerUnit streams carry one unit's token; a
// unit registers at most maxBitmapsPerUnit bitmaps.
//
// Access: with a token file, every call carries a token; a unit's token registers only that
// unit, and only the "@admin" token changes persistency. Without one (loopback only) every
// caller is trusted.
//
// The unit is the truth of its own persistency: a unit's list (protocol 1) sets and clears the
// flags, a persistency command goes to the unit, which answers what it did, and what the server
// records is that answer.
//
// What a unit holds on others: a unit of protocol 2 names its remote handles in every hello, and
// what the server records for it beyond them (an attach whose answer never reached it) is ended
// on its behalf, so that the owner can let go of the bitmap.
//
// One unit, one process: a registration with another incarnation while the unit's session is
// alive waits until that session ends (a dead unit's is ended by the keepalive within seconds)
// and is refused with ALREADY_EXISTS, naming the live process, if it does not.
//
// Leadership (leadership.h): with options.leadership, every call and every new stream is refused
// while the leadership is not proven, answers read from memory are given only while it still is,
// every request to a unit carries the fencing token, and a unit's refusal as older deposes the
// server. Every answer names the server and its token in the initial metadata ("quon-server",
// "quon-leadership").
//
// Thread-safe: gRPC calls the handlers on its threads, which hand every call and every event of a
// stream over to the service's own threads (ServiceThreads); the service has a timer thread and a
// store writer as well. Lock order: mutex_, then the leaf locks of a UnitStream, the
// StoreWriter, the DeadlineTimer, the KeySequencers and logMutex_. The leadership's proven() and
// fencingToken() take no lock and may be asked under mutex_; deposed() runs with no lock held.
// Steps of the sequencers, the answers of units and the finishing of calls run with no lock held.
class AdminService final : public quon::admin::v1::Administration::CallbackService,
                           private IStreamEvents {
 public:
  struct Options {
    std::string databasePath;
    std::optional<TokenFile> tokens;
    std::map<std::string, std::string> roots;  // "owner" or "requester:owner" -> root
    std::chrono::milliseconds grace{5000};
    std::chrono::milliseconds answerDeadline{kOwnerAnswerDeadline};
    std::chrono::milliseconds helloDeadline{3000};
    std::size_t maxWaitingStreams = 256;
    std::size_t maxStreamsPerUnit = 4;
    std::size_t maxBitmapsPerUnit = 100000;
    // How long a registration with another incarnation waits for the unit's live session to end.
    std::chrono::milliseconds livenessWait{5000};
    std::function<void(const std::string&)> log;  // one line per event; may be empty
    // Null: a server that shares its store with none. Must outlive the service.
    ILeadership* leadership = nullptr;
    std::string identity;  // who this server is ("ADDRESS pid N"), in every answer's metadata
  };
  // Requests a unit has not answered yet beyond which it is sent no new ones: they fail at once
  // (RESOURCE_EXHAUSTED, naming the unit) until it answers.
  static constexpr std::size_t kMaxUnansweredRequests = 4096;

  // Keeps the administration in SQLite at options.databasePath.
  explicit AdminService(Options options);
  AdminService(Options options, std::unique_ptr<IAdminStore> store);
  ~AdminService() override;
  AdminService(const AdminService&) = delete;
  AdminService& operator=(const AdminService&) = delete;

  // Before the gRPC server shuts down: sessions that end from now on keep their attachments
  // recorded for the next run.
  void stop() EXCLUDES(mutex_);

  grpc::ServerBidiReactor<quon::admin::v1::UnitMessage, quon::admin::v1::AdminMessage>* Session(
      grpc::CallbackServerContext* context) override;
  grpc::ServerUnaryReactor* AttachRemote(grpc::CallbackServerContext* context,
                                         const quon::admin::v1::RemoteRequest* request,
                                         quon::admin::v1::BitmapDescription* reply) override;
  grpc::ServerUnaryReactor* AttachOpenRemote(grpc::CallbackServerContext* context,
                                             const quon::admin::v1::RemoteRequest* request,
                                             quon::admin::v1::AttachedBitmap* reply) override;
  grpc::ServerUnaryReactor* OpenRemote(grpc::CallbackServerContext* context,
                                       const quon::admin::v1::RemoteRequest* request,
                                       quon::admin::v1::FileDescription* reply) override;
  grpc::ServerUnaryReactor* CloseRemote(grpc::CallbackServerContext* context,
                                        const quon::admin::v1::RemoteRequest* request,
                                        quon::admin::v1::Ack* reply) override;
  grpc::ServerUnaryReactor* ReleaseRemote(grpc::CallbackServerContext* context,
                                          const quon::admin::v1::RemoteRequest* request,
                                          quon::admin::v1::Ack* reply) override;
  grpc::ServerUnaryReactor* GetRemoteRoot(grpc::CallbackServerContext* context,
                                          const quon::admin::v1::RootRequest* request,
                                          quon::admin::v1::RootReply* reply) override;
  grpc::ServerUnaryReactor* List(grpc::CallbackServerContext* context,
                                 const quon::admin::v1::ListRequest* request,
                                 quon::admin::v1::ListReply* reply) override;
  grpc::ServerUnaryReactor* Persist(grpc::CallbackServerContext* context,
                                    const quon::admin::v1::PersistencyRequest* request,
                                    quon::admin::v1::Ack* reply) override;
  grpc::ServerUnaryReactor* Clear(grpc::CallbackServerContext* context,
                                  const quon::admin::v1::PersistencyRequest* request,
                                  quon::admin::v1::Ack* reply) override;

 private:
  using Key = AttachmentTable::Key;
  using Done = KeySequencer::Done;
  // The outcome of a request sent to a unit: its answer as a status (OK, NOT_FOUND for a bitmap
  // it does not have, ABORTED with its error), or why it gave none.
  using AnswerHandler =
      std::function<void(const grpc::Status& status, const quon::admin::v1::Answer& answer)>;

  struct Pending {
    std::string what;  // "attach of bitmap 5 of RIP unit B"
    AnswerHandler handler;
  };
  // One Session stream, from its start to the end of the call.
  struct Stream {
    std::shared_ptr<UnitStream> stream;
    std::string principal;  // the token's name; empty without tokens
    bool counted = false;   // counted in streamsOf_ (with tokens)
    bool waitingForHello = true;
    DeadlineTimer::Id helloTimer = 0;
    std::string peer;  // the unit's address, as gRPC names it
    // A hello that waits for the live session of its unit to end.
    std::optional<quon::admin::v1::Hello> heldHello;
    DeadlineTimer::Id livenessTimer = 0;
    // Once registered:
    bool registered = false;
    std::string unit;
    std::string incarnation;
    std::uint32_t protocol = 0;  // Hello.protocol
    std::string process;         // Hello.process
    bool leaving = false;
    bool ended = false;
    bool farewellSent = false;
    std::uint64_t nextRequest = 1;
    // Requests sent and not answered yet; the handler is empty when nobody waits (the answer is
    // only checked for a failure to log).
    std::map<std::uint64_t, Pending> pending;
  };
  // What a handler needs of the calling unit's session, copied under mutex_.
  struct Caller {
    std::uint64_t session = 0;
    std::string unit;
    std::string incarnation;
  };

  // Every handler of gRPC hands its call over to the service's threads.
  template <typename Request, typename Reply>
  using Handler = void (AdminService::*)(const std::shared_ptr<UnaryCall>& call,
                                         grpc::CallbackServerContext* context,
                                         const Request& request, Reply* reply);
  template <typename Request, typename Reply>
  grpc::ServerUnaryReactor* handOver(grpc::CallbackServerContext* context, const Request* request,
                                     Reply* reply, Handler<Request, Reply> handler) {
    auto call = std::make_shared<UnaryCall>(context);
    nameServer(context);
    if (!proven()) {
      call->answer(notActive());
      return call->reactor();
    }
    threads_.post([this, call, context, request, reply, handler] {
      (this->*handler)(call, context, *request, reply);
    });
    return call->reactor();
  }
  // The leadership (leadership.h): whether this server may answer, the refusal when not, the
  // token of its requests, the names in an answer's metadata.
  bool proven() const { return !options_.leadership || options_.leadership->proven(); }
  grpc::Status notActive() const;
  std::int64_t fencingToken() const {
    return options_.leadership ? options_.leadership->fencingToken() : 0;
  }
  void nameServer(grpc::CallbackServerContext* context) const;

  // The handlers, on the service's threads.
  void attachRemote(const std::shared_ptr<UnaryCall>& call, grpc::CallbackServerContext* context,
                    const quon::admin::v1::RemoteRequest& request,
                    quon::admin::v1::BitmapDescription* reply) EXCLUDES(mutex_);
  void attachOpenRemote(const std::shared_ptr<UnaryCall>& call,
                        grpc::CallbackServerContext* context,
                        const quon::admin::v1::RemoteRequest& request,
                        quon::admin::v1::AttachedBitmap* reply) EXCLUDES(mutex_);
  void openRemote(const std::shared_ptr<UnaryCall>& call, grpc::CallbackServerContext* context,
                  const quon::admin::v1::RemoteRequest& request,
                  quon::admin::v1::FileDescription* reply) EXCLUDES(mutex_);
  void closeRemote(const std::shared_ptr<UnaryCall>& call, grpc::CallbackServerContext* context,
                   const quon::admin::v1::RemoteRequest& request, quon::admin::v1::Ack* reply)
      EXCLUDES(mutex_);
  void releaseRemote(const std::shared_ptr<UnaryCall>& call, grpc::CallbackServerContext* context,
                     const quon::admin::v1::RemoteRequest& request, quon::admin::v1::Ack* reply)
      EXCLUDES(mutex_);
  void remoteRoot(const std::shared_ptr<UnaryCall>& call, grpc::CallbackServerContext* context,
                  const quon::admin::v1::RootRequest& request, quon::admin::v1::RootReply* reply)
      EXCLUDES(mutex_);
  void list(const std::shared_ptr<UnaryCall>& call, grpc::CallbackServerContext* context,
            const quon::admin::v1::ListRequest& request, quon::admin::v1::ListReply* reply)
      EXCLUDES(mutex_);
  void persist(const std::shared_ptr<UnaryCall>& call, grpc::CallbackServerContext* context,
               const quon::admin::v1::PersistencyRequest& request, quon::admin::v1::Ack* reply)
      EXCLUDES(mutex_);
  void clear(const std::shared_ptr<UnaryCall>& call, grpc::CallbackServerContext* context,
             const quon::admin::v1::PersistencyRequest& request, quon::admin::v1::Ack* reply)
      EXCLUDES(mutex_);

  // access.cpp: tokens and sessions.
  std::optional<std::string> principal(grpc::CallbackServerContext* context, grpc::Status& status);
  grpc::Status unitSession(grpc::CallbackServerContext* context, std::uint64_t session, Caller& out)
      EXCLUDES(mutex_);
  // The calling unit's session for a remote call, with the owning unit's id checked.
  grpc::Status remoteCaller(grpc::CallbackServerContext* context,
                            const quon::admin::v1::RemoteRequest& request, Caller& out)
      EXCLUDES(mutex_);
  // REQUIRES: mutex_. The registered, not ended stream of the session, or null.
  Stream* session(std::uint64_t id) REQUIRES(mutex_);

  // session_messages.cpp: the stream's events, handed over to the service's threads; the limits
  // before the hello; one function per kind of message on a unit's stream.
  void onMessage(std::uint64_t stream, const quon::admin::v1::UnitMessage& message) override;
  void onReadEnd(std::uint64_t stream) override;
  void onStreamDone(std::uint64_t stream) override;
  void openStream(const std::shared_ptr<UnitStream>& stream, grpc::CallbackServerContext* context)
      EXCLUDES(mutex_);
  void handleMessage(std::uint64_t stream, const quon::admin::v1::UnitMessage& message)
      EXCLUDES(mutex_);
  void streamDone(std::uint64_t stream) EXCLUDES(mutex_);
  grpc::Status onHello(std::uint64_t stream, const quon::admin::v1::Hello& hello) EXCLUDES(mutex_);
  // REQUIRES: mutex_. The registration of the stream's held hello, now that the unit has no live
  // session; what the caller must do then with no lock held goes to `after`.
  void registerHeld(Stream& entry, std::vector<std::function<void()>>& after) REQUIRES(mutex_);
  // The held hello's wait is over: the unit's session is still alive.
  void livenessWaitOver(std::uint64_t stream) EXCLUDES(mutex_);
  // REQUIRES: mutex_. Registers the stream as the unit's session and welcomes it.
  void registerSession(Stream& entry, const quon::admin::v1::Hello& hello,
                       std::vector<std::function<void()>>& after) REQUIRES(mutex_);
  void onAnswer(std::uint64_t stream, const quon::admin::v1::Answer& answer) EXCLUDES(mutex_);
  void onBitmapCreated(std::uint64_t stream, int bitmapId) EXCLUDES(mutex_);
  void onBitmapList(std::uint64_t stream, const quon::admin::v1::BitmapList& list) EXCLUDES(mutex_);
  void onDecrements(std::uint64_t stream, const quon::admin::v1::BitmapIds& ids) EXCLUDES(mutex_);
  void onLeaving(std::uint64_t stream) EXCLUDES(mutex_);
  // REQUIRES: mutex_. The stream reads its next message once `changes` are stored.
  void readAfter(Stream& stream, StoreChanges changes) REQUIRES(mutex_);
  // Ends the session (a failure, or the unit went away) and the call with `status`.
  void endStream(std::uint64_t stream, const grpc::Status& status) EXCLUDES(mutex_);
  // REQUIRES: mutex_. Marks the registered stream ended; returns its requests waiting for an
  // answer, for the caller to fail with no lock held.
  std::vector<Pending> endSession(Stream& stream) REQUIRES(mutex_);
  void failPending(const std::string& unit, std::vector<Pending> pending) EXCLUDES(mutex_);
  void helloMissed(std::uint64_t stream) EXCLUDES(mutex_);

  // owner_requests.cpp: requests to the owning unit, its answers, the farewell.
  // REQUIRES: mutex_. Sends the request, with this server's fencing token, to the owner's
  // session. `onAnswer` (may be empty) runs once, with no lock held, when the owner answers or its
  // session ends first. Returns an error status, and `onAnswer` never runs, when the leadership is
  // not proven (unless `evenIfDeposed`: the undoing of what an answer that came too late did), the
  // owner is not connected, is leaving (attach and open) or cannot take another request.
  grpc::Status sendToOwner(const std::string& owner, quon::admin::v1::UnitRequest request,
                           AnswerHandler onAnswer, bool evenIfDeposed = false) REQUIRES(mutex_);
  // REQUIRES: mutex_. Sends the closes and the release that end a holder; logs and returns the
  // first failure.
  grpc::Status sendEnding(const Key& key, const AttachmentTable::Ending& ending,
                          const std::string& requester, bool evenIfDeposed = false)
      REQUIRES(mutex_);
  // Says farewell to a leaving owner once nobody holds or is about to hold its bitmaps.
  void farewellIfDone(const std::string& owner) EXCLUDES(mutex_);
  std::string deadlineText(const std::string& owner, const std::string& what) const;

  // remote_calls.cpp: the remote calls of the units, and what is ended on a unit's behalf.
  // An attach fills `description`; with `attached` (AttachOpenRemote) the bitmap is also opened
  // for reading at the owner when that needs no wait, and `attached` is filled instead.
  struct AttachReply {
    quon::admin::v1::BitmapDescription* description = nullptr;
    quon::admin::v1::AttachedBitmap* attached = nullptr;
  };
  void startAttach(const std::shared_ptr<UnaryCall>& call, grpc::CallbackServerContext* context,
                   const quon::admin::v1::RemoteRequest& request, AttachReply reply)
      EXCLUDES(mutex_);
  // An attach or an open: sends `request` for the bitmap to its owning unit in the bitmap's turn,
  // unless the deadline answered the call while it waited, and, with `attachedBy`, only while
  // that unit holds the bitmap attached; `onAnswer` takes the owner's answer. A request that
  // cannot be sent answers the call. `what` names it in the deadline's message.
  void forwardInTurn(const std::shared_ptr<UnaryCall>& call, const Key& key, const char* what,
                     quon::admin::v1::UnitRequest request, std::optional<std::string> attachedBy,
                     AnswerHandler onAnswer) EXCLUDES(mutex_);
  void attachAnswered(const std::shared_ptr<UnaryCall>& call, const Caller& caller, const Key& key,
                      AttachReply reply, const grpc::Status& status,
                      const quon::admin::v1::Answer& answer) EXCLUDES(mutex_);
  void openAnswered(const std::shared_ptr<UnaryCall>& call, const Caller& caller, const Key& key,
                    quon::admin::v1::FileDescription* reply, const grpc::Status& status,
                    const quon::admin::v1::Answer& answer) EXCLUDES(mutex_);
  grpc::Status closeStep(const Caller& caller, const Key& key) EXCLUDES(mutex_);
  grpc::Status releaseStep(const Caller& caller, const Key& key) EXCLUDES(mutex_);
  // A close or a release: checks the caller, then runs the step in the bitmap's turn and
  // answers with its status; `what` names it in the deadline's message.
  using EndStep = grpc::Status (AdminService::*)(const Caller&, const Key&);
  void endInTurn(const std::shared_ptr<UnaryCall>& call, grpc::CallbackServerContext* context,
                 const quon::admin::v1::RemoteRequest& request, const char* what, EndStep step)
      EXCLUDES(mutex_);
  // Ends, in each key's turn, what the requester holds on these keys (with `onlyOrphans`, only
  // where its holding is still an orphan of the earlier run).
  void endOnBehalf(const std::string& requester, const std::vector<Key>& keys,
                   bool onlyOrphans = false) EXCLUDES(mutex_);
  // Releases, in each key's turn, as many of the requester's handles as given: those it no longer
  // has (Hello.holdings).
  void endUnheld(const std::string& requester, const std::vector<std::pair<Key, int>>& unheld)
      EXCLUDES(mutex_);
  // After the grace: the attachments of the earlier run whose unit has not come back.
  void reapOrphans() EXCLUDES(mutex_);

  // persistency_commands.cpp: the operator's Persist and Clear.
  void changePersistency(const std::shared_ptr<UnaryCall>& call,
                         grpc::CallbackServerContext* context,
                         const quon::admin::v1::PersistencyRequest& request,
                         quon::admin::v1::Ack* reply, bool persist) EXCLUDES(mutex_);
  void persistencyStep(const std::shared_ptr<UnaryCall>& call, const std::string& unit,
                       const std::vector<int>& ids, bool persist, quon::admin::v1::Ack* reply,
                       Done done) EXCLUDES(mutex_);
  // The unit answered for `asked` (or, when it is of the first protocol, the server knew that
  // `unchanged` already were as asked).
  void persistencyAnswered(const std::shared_ptr<UnaryCall>& call, const std::string& unit,
                           const std::vector<int>& asked, std::vector<int> unchanged, bool persist,
                           quon::admin::v1::Ack* reply, const grpc::Status& status,
                           const quon::admin::v1::Answer& answer) EXCLUDES(mutex_);

  void log(const std::string& line) EXCLUDES(logMutex_);
  DeadlineTimer::Clock::time_point answerDeadline() const;

  const Options options_;
  const std::unique_ptr<IAdminStore> store_;

  dovrel::quon::Mutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  UnitTable units_ GUARDED_BY(mutex_);
  AttachmentTable attachments_ GUARDED_BY(mutex_);
  std::map<std::uint64_t, Stream> streams_ GUARDED_BY(mutex_);
  std::map<std::string, std::uint64_t> sessionOf_ GUARDED_BY(mutex_);  // unit -> its session
  // unit -> streams whose hello waits for the unit's live session to end
  std::map<std::string, std::vector<std::uint64_t>> heldHellos_ GUARDED_BY(mutex_);
  std::map<std::string, std::size_t> streamsOf_ GUARDED_BY(mutex_);  // principal -> streams
  std::size_t waitingForHello_ GUARDED_BY(mutex_) = 0;
  std::atomic<std::uint64_t> nextStream_{1};
  const DeadlineTimer::Clock::time_point started_;

  dovrel::quon::Mutex logMutex_;

  KeySequencer bitmapTurns_;       // remote calls, per (owner, bitmap id)
  KeySequencer persistencyTurns_;  // the operator's persistency commands, per (unit, 0)
  // Last: they run callbacks into the members above until they are stopped.
  DeadlineTimer timer_;
  StoreWriter writer_;
  ServiceThreads threads_{4};
};

}  // namespace kestrin::admin
