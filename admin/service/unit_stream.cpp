#include "service/unit_stream.h"

#include <atomic>

namespace kestrin::admin {

namespace pb = quon::admin::v1;
using dovrel::quon::Locked;
using dovrel::quon::Mutex;

// gRPC's side of the stream. It keeps the handle alive until the call is over and deletes
// itself then.
//
// gRPC runs the reactions on its threads, handing the reactor over inside its own libraries,
// which the sanitizers do not see. So the handle is published through an atomic that every
// reaction reads first: what the constructor wrote happens before each reaction.
class UnitStream::CallReactor final : public Reactor {
 public:
  CallReactor(std::shared_ptr<UnitStream> stream, IStreamEvents& events)
      : owner_(std::move(stream)), events_(&events) {
    stream_.store(owner_.get(), std::memory_order_release);
  }

  pb::UnitMessage incoming;

  void OnReadDone(bool ok) override {
    UnitStream* stream = stream_.load(std::memory_order_acquire);
    if (ok) {
      // Moved out first: once the handler asks for the next message, a read may fill `incoming`.
      pb::UnitMessage message = std::move(incoming);
      events_->onMessage(stream->id(), message);
    } else {
      events_->onReadEnd(stream->id());
    }
  }
  void OnWriteDone(bool ok) override { stream_.load(std::memory_order_acquire)->written(ok); }
  void OnDone() override {
    UnitStream* stream = stream_.load(std::memory_order_acquire);
    stream->done();
    events_->onStreamDone(stream->id());
    delete this;
  }

 private:
  const std::shared_ptr<UnitStream> owner_;
  IStreamEvents* const events_;
  std::atomic<UnitStream*> stream_{nullptr};
};

std::pair<std::shared_ptr<UnitStream>, UnitStream::Reactor*> UnitStream::Open(
    std::uint64_t id, grpc::CallbackServerContext* context, IStreamEvents& events) {
  std::shared_ptr<UnitStream> stream(new UnitStream(id));
  auto* reactor = new CallReactor(stream, events);
  Locked<Mutex> lock(stream->mutex_);
  stream->reactor_ = reactor;
  stream->context_ = context;
  return {stream, reactor};
}

UnitStream::Sent UnitStream::send(pb::AdminMessage message) {
  Locked<Mutex> lock(mutex_);
  if (!reactor_ || finishWith_) return Sent::ENDING;
  if (outbox_.size() >= kMaxQueued) return Sent::FULL;
  outbox_.push_back(std::move(message));
  if (!writing_ && !held_) startWrite();
  return Sent::QUEUED;
}

void UnitStream::release() {
  Locked<Mutex> lock(mutex_);
  held_ = false;
  if (!writing_ && !outbox_.empty() && reactor_ && !finishWith_) startWrite();
}

void UnitStream::startWrite() {
  writing_ = true;
  // A deque keeps the address of its front while messages are added behind it.
  reactor_->StartWrite(&outbox_.front());
}

void UnitStream::written(bool ok) {
  Locked<Mutex> lock(mutex_);
  writing_ = false;
  if (!outbox_.empty()) outbox_.pop_front();
  if (!ok) outbox_.clear();  // the stream is broken: nothing more goes out
  if (finishWith_) {
    if (!finished_ && reactor_) {
      finished_ = true;
      reactor_->Finish(*finishWith_);
    }
    return;
  }
  if (!outbox_.empty() && !held_ && reactor_) startWrite();
}

void UnitStream::readNext() {
  Locked<Mutex> lock(mutex_);
  if (reactor_ && !finishWith_) reactor_->StartRead(&reactor_->incoming);
}

void UnitStream::finish(grpc::Status status) {
  Locked<Mutex> lock(mutex_);
  if (finishWith_ || !reactor_) return;
  finishWith_ = std::move(status);
  if (writing_) {
    // The message being written stays until its write is done; what waits behind it goes.
    outbox_.erase(outbox_.begin() + 1, outbox_.end());
    return;
  }
  outbox_.clear();
  finished_ = true;
  reactor_->Finish(*finishWith_);
}

void UnitStream::cancel() {
  Locked<Mutex> lock(mutex_);
  if (context_) context_->TryCancel();
}

void UnitStream::done() {
  Locked<Mutex> lock(mutex_);
  reactor_ = nullptr;
  context_ = nullptr;
  outbox_.clear();
}

}  // namespace kestrin::admin
