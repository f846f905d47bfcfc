#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "interfaces/thread_annotations.h"
#include "quon_admin.grpc.pb.h"
#include "service/deadline_timer.h"

namespace kestrin::admin {

// A unary call of gRPC's callback API that is answered exactly once: by its result, or by its
// deadline when that comes first. Whoever claims the call first fills the reply and finishes it;
// a result that comes too late finds the call claimed and must undo what it did at the owning
// unit. Thread-safe.
class UnaryCall {
 public:
  explicit UnaryCall(grpc::CallbackServerContext* context)
      : context_(context), reactor_(context->DefaultReactor()) {}
  ~UnaryCall();
  UnaryCall(const UnaryCall&) = delete;
  UnaryCall& operator=(const UnaryCall&) = delete;

  // Finishes the call with `status` at `when`, unless it is claimed before.
  static void SetDeadline(const std::shared_ptr<UnaryCall>& call, DeadlineTimer& timer,
                          DeadlineTimer::Clock::time_point when, grpc::Status status);

  // What the method returns to gRPC.
  grpc::ServerUnaryReactor* reactor() const { return reactor_; }
  // True for the first caller only; that caller then fills the reply and calls finish().
  bool claim() { return !claimed_.exchange(true); }
  bool claimed() const { return claimed_.load(); }
  // REQUIRES: claimed by the caller. A non-empty `failure` goes with a failed status as the
  // kFailureHeader trailing metadata (transport.h).
  void finish(const grpc::Status& status, const std::string& failure = "");
  // Claims the call and finishes it with `status`, when nobody has claimed it.
  void answer(const grpc::Status& status, const std::string& failure = "") {
    if (claim()) finish(status, failure);
  }

 private:
  grpc::CallbackServerContext* const context_;
  grpc::ServerUnaryReactor* const reactor_;
  std::atomic<bool> claimed_{false};
  DeadlineTimer* timer_ = nullptr;  // set once, before the call is shared with another thread
  std::atomic<DeadlineTimer::Id> deadline_{0};
};

}  // namespace kestrin::admin
