#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "interfaces/thread_annotations.h"
#include "quon_admin.grpc.pb.h"

namespace kestrin::admin {

// What a unit's Session stream tells the administration server.
class IStreamEvents {
 public:
  // The next message of the stream. No other message comes until readNext() is called.
  virtual void onMessage(std::uint64_t stream, const quon::admin::v1::UnitMessage& message) = 0;
  // The unit ended its side, the connection broke or the call was cancelled.
  virtual void onReadEnd(std::uint64_t stream) = 0;
  // The call is over; no event of the stream follows.
  virtual void onStreamDone(std::uint64_t stream) = 0;
  virtual ~IStreamEvents() = default;
};

// One unit's Session stream on gRPC's callback API: the reactor, which gRPC runs, and a handle
// through which the administration server sends messages, asks for the next one and ends the
// stream from any thread. Sending never waits: messages queue and go out one at a time, in order.
// No thread waits for the unit.
//
// The handle outlives the reactor; once the call is over, its operations do nothing.
// Thread-safe. Its mutex is a leaf; it is held while a gRPC operation starts, which never runs a
// reaction of the stream on the starting thread.
class UnitStream {
 public:
  using Reactor =
      grpc::ServerBidiReactor<quon::admin::v1::UnitMessage, quon::admin::v1::AdminMessage>;
  // Messages that may wait to be sent; a unit that does not read its stream is ended beyond. A
  // backstop: the service sends no more requests than AdminService::kMaxUnansweredRequests.
  static constexpr std::size_t kMaxQueued = 4096;

  // The stream of a call, and its reactor for gRPC. The stream starts held: nothing is sent until
  // release(). Reading starts with readNext().
  static std::pair<std::shared_ptr<UnitStream>, Reactor*> Open(std::uint64_t id,
                                                               grpc::CallbackServerContext* context,
                                                               IStreamEvents& events);
  UnitStream(const UnitStream&) = delete;
  UnitStream& operator=(const UnitStream&) = delete;

  std::uint64_t id() const { return id_; }
  enum class Sent { QUEUED, ENDING, FULL };
  // Queues the message; not when the stream is ending or kMaxQueued messages wait.
  Sent send(quon::admin::v1::AdminMessage message) EXCLUDES(mutex_);
  // Starts sending what is queued.
  void release() EXCLUDES(mutex_);
  void readNext() EXCLUDES(mutex_);
  // Ends the call with the status once the message being sent is out; what else waits is dropped.
  void finish(grpc::Status status) EXCLUDES(mutex_);
  // Cancels the call: every operation of it fails at once (a replaced or stuck session).
  void cancel() EXCLUDES(mutex_);

 private:
  class CallReactor;
  UnitStream(std::uint64_t id) : id_(id) {}
  void startWrite() REQUIRES(mutex_);
  void written(bool ok) EXCLUDES(mutex_);
  void done() EXCLUDES(mutex_);

  const std::uint64_t id_;
  dovrel::quon::Mutex mutex_;
  CallReactor* reactor_ GUARDED_BY(mutex_) = nullptr;  // null once the call is over
  grpc::CallbackServerContext* context_ GUARDED_BY(mutex_) = nullptr;
  std::deque<quon::admin::v1::AdminMessage> outbox_ GUARDED_BY(mutex_);  // front: being written
  bool writing_ GUARDED_BY(mutex_) = false;
  bool held_ GUARDED_BY(mutex_) = true;
  std::optional<grpc::Status> finishWith_ GUARDED_BY(mutex_);
  bool finished_ GUARDED_BY(mutex_) = false;  // Finish was called
};

}  // namespace kestrin::admin
