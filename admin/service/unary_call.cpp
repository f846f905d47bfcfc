/*
 * A result, the deadline or the destructor finishes the call, whichever comes first; the
 * destructor covers a call dropped unclaimed, so gRPC still gets its Finish.
 */
#include "service/unary_call.h"

#include "admin_protocol/transport.h"

namespace kestrin::admin {

UnaryCall::~UnaryCall() {
  if (!claimed_) reactor_->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no answer was given"));
}

void UnaryCall::SetDeadline(const std::shared_ptr<UnaryCall>& call, DeadlineTimer& timer,
                            DeadlineTimer::Clock::time_point when, grpc::Status status) {
  call->timer_ = &timer;
  // A shared pointer here would keep an abandoned call alive until its deadline and delay the
  // destructor's answer.
  std::weak_ptr<UnaryCall> weak = call;
  call->deadline_ = timer.at(when, [weak, status] {
    if (std::shared_ptr<UnaryCall> expired = weak.lock()) expired->answer(status);
  });
}

void UnaryCall::finish(const grpc::Status& status, const std::string& failure) {
  if (timer_) {
    DeadlineTimer::Id id = deadline_.exchange(0);
    if (id != 0) timer_->cancel(id);
  }
  if (!status.ok() && !failure.empty()) context_->AddTrailingMetadata(kFailureHeader, failure);
  reactor_->Finish(status);
}

}  // namespace kestrin::admin
