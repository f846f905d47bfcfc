#include "stores/etcd_watch.h"

#include "admin_protocol/transport.h"

namespace kestrin::admin {

using dovrel::quon::Locked;
using dovrel::quon::Mutex;

EtcdKeyWatch::EtcdKeyWatch(etcdserverpb::Watch::Stub& stub, const std::string& key,
                           std::int64_t fromRevision, std::chrono::milliseconds lifetime) {
  end_ = DeadlineIn(lifetime);
  context_.set_deadline(end_);
  context_.set_wait_for_ready(true);
  // A member cut off from the others would answer for a store that no longer changes: with this
  // requirement it ends the watch once it has no leader.
  context_.AddMetadata("hasleader", "true");
  etcdserverpb::WatchCreateRequest request;
  request.set_key(key);
  request.set_start_revision(fromRevision);
  request.add_filters(etcdserverpb::WatchCreateRequest::NOPUT);
  reader_ = std::thread([this, &stub, request] { follow(stub, request); });
}

EtcdKeyWatch::~EtcdKeyWatch() {
  context_.TryCancel();
  reader_.join();
}

EtcdKeyWatch::State EtcdKeyWatch::wait(std::chrono::milliseconds within, std::string* why) {
  Locked<Mutex> lock(mutex_);
  changed_.waitFor(mutex_, within, [this]() REQUIRES(mutex_) { return state_ != State::WATCHING; });
  if (why) *why = why_;
  return state_;
}

void EtcdKeyWatch::settle(State state, const std::string& why) {
  Locked<Mutex> lock(mutex_);
  if (state_ != State::WATCHING) return;
  state_ = state;
  why_ = why;
  changed_.notifyAll();
}

void EtcdKeyWatch::follow(etcdserverpb::Watch::Stub& stub,
                          etcdserverpb::WatchCreateRequest request) {
  auto stream = stub.Watch(&context_);
  etcdserverpb::WatchRequest create;
  *create.mutable_create_request() = std::move(request);
  if (stream->Write(create)) {
    etcdserverpb::WatchResponse response;
    while (stream->Read(&response)) {
      for (const etcdserverpb::Event& event : response.events()) {
        if (event.type() == etcdserverpb::Event::DELETE) settle(State::DELETED, "");
      }
      if (response.canceled()) {
        settle(State::ENDED,
               "etcd ended the watch: " +
                   (response.compact_revision() > 0
                        ? "the history up to revision " +
                              std::to_string(response.compact_revision()) + " is compacted"
                        : response.cancel_reason()));
        context_.TryCancel();  // a cancel answer leaves the stream open
        break;
      }
    }
  }
  grpc::Status status = stream->Finish();
  // etcd ends a stream whose deadline (which gRPC sends along) has passed by itself, with
  // "UNKNOWN: context deadline exceeded", when it notices the deadline before this side does.
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
      (!status.ok() && std::chrono::system_clock::now() >= end_)) {
    settle(State::ENDED, "");
  } else {
    settle(State::ENDED, "the watch stream ended: " + Describe(status));
  }
}

}  // namespace kestrin::admin
