// Requests to an owning unit on its session, and the farewell to a unit that leaves.

#include "service/admin_service.h"

namespace kestrin::admin {

namespace pb = quon::admin::v1;
using dovrel::quon::Locked;
using dovrel::quon::Mutex;
using grpc::Status;
using grpc::StatusCode;

namespace {

const char* OperationName(pb::Operation operation) {
  switch (operation) {
    case pb::SET_LIST_PERSISTENCY:
      return "persist";
    case pb::CLEAR_LIST_PERSISTENCY:
      return "clear";
    case pb::ATTACH:
      return "attach";
    case pb::OPEN:
      return "open";
    case pb::CLOSE:
      return "close";
    case pb::RELEASE:
      return "release";
    default:
      return "request";
  }
}

std::string What(const pb::UnitRequest& request, const std::string& owner) {
  std::string name = OperationName(request.operation());
  if (request.operation() == pb::SET_LIST_PERSISTENCY ||
      request.operation() == pb::CLEAR_LIST_PERSISTENCY) {
    return name + " of " + std::to_string(request.bitmap_ids_size()) + " bitmap(s) of RIP unit " +
           owner;
  }
  return name + " of bitmap " + std::to_string(request.bitmap_id()) + " of RIP unit " + owner;
}

std::string Seconds(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

}  // namespace

std::string AdminService::deadlineText(const std::string& owner, const std::string& what) const {
  return "RIP unit " + owner + " did not answer the " + what + " within " +
         Seconds(options_.answerDeadline);
}

Status AdminService::sendToOwner(const std::string& owner, pb::UnitRequest request,
                                 AnswerHandler onAnswer, bool evenIfDeposed) {
  if (!evenIfDeposed && !proven()) return notActive();
  request.set_fencing_token(fencingToken());
  auto current = sessionOf_.find(owner);
  Stream* stream = current != sessionOf_.end() ? session(current->second) : nullptr;
  if (!stream) {
    return Status(StatusCode::FAILED_PRECONDITION,
                  "RIP unit " + owner + " is not connected to the administration server");
  }
  bool opening = request.operation() == pb::ATTACH || request.operation() == pb::OPEN;
  if (stream->leaving && opening) {
    return Status(StatusCode::FAILED_PRECONDITION, "RIP unit " + owner + " is leaving");
  }
  if (stream->pending.size() >= kMaxUnansweredRequests) {
    return Status(StatusCode::RESOURCE_EXHAUSTED,
                  "RIP unit " + owner + " has not answered " +
                      std::to_string(stream->pending.size()) +
                      " requests; it is sent no more until it answers");
  }
  std::string what = What(request, owner);
  std::uint64_t id = stream->nextRequest++;
  request.set_request_id(id);
  pb::AdminMessage message;
  *message.mutable_request() = std::move(request);
  switch (stream->stream->send(std::move(message))) {
    case UnitStream::Sent::QUEUED:
      stream->pending[id] = Pending{std::move(what), std::move(onAnswer)};
      return Status::OK;
    case UnitStream::Sent::FULL:
      // It does not read its session: it is ended, and what it held is ended on its behalf.
      log("RIP unit " + owner + " does not read its session: " +
          std::to_string(UnitStream::kMaxQueued) + " messages wait; ending the session");
      stream->stream->cancel();
      break;
    case UnitStream::Sent::ENDING:
      break;
  }
  return Status(StatusCode::UNAVAILABLE, "RIP unit " + owner + " went away before the " + what);
}

Status AdminService::sendEnding(const Key& key, const AttachmentTable::Ending& ending,
                                const std::string& requester, bool evenIfDeposed) {
  pb::UnitRequest request;
  request.set_bitmap_id(key.second);
  Status first;
  auto send = [&](pb::Operation operation) REQUIRES(mutex_) {
    request.set_operation(operation);
    Status status = sendToOwner(key.first, request, {}, evenIfDeposed);
    if (!status.ok()) {
      log(std::string("cannot ") + OperationName(operation) + " bitmap " +
          std::to_string(key.second) + " of RIP unit " + key.first + " for RIP unit " + requester +
          ": " + Describe(status));
      if (first.ok()) first = status;
    }
  };
  for (int i = 0; i < ending.opens; ++i) send(pb::CLOSE);
  if (ending.release) send(pb::RELEASE);
  return first;
}

void AdminService::farewellIfDone(const std::string& owner) {
  Locked<Mutex> lock(mutex_);
  auto current = sessionOf_.find(owner);
  Stream* stream = current != sessionOf_.end() ? session(current->second) : nullptr;
  if (!stream || !stream->leaving || stream->farewellSent) return;
  // Nobody holds its bitmaps, and no request for one of them is on its way.
  if (attachments_.anyOn(owner) || bitmapTurns_.busy(owner)) return;
  stream->farewellSent = true;
  pb::AdminMessage farewell;
  farewell.set_farewell(true);
  stream->stream->send(std::move(farewell));
}

}  // namespace kestrin::admin
