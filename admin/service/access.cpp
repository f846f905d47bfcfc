// Who calls: the token of a call, and the session a unit's call names.

#include "admin_protocol/wire.h"
#include "service/admin_service.h"

namespace kestrin::admin {

using dovrel::quon::Locked;
using dovrel::quon::Mutex;
using grpc::Status;
using grpc::StatusCode;

// Three outcomes: an engaged empty string without a token file, the token's name when it is known,
// and nullopt with `status` set to UNAUTHENTICATED. Callers must test the optional, not the
// string, and `status` is left untouched on success.
std::optional<std::string> AdminService::principal(grpc::CallbackServerContext* context,
                                                   Status& status) {
  if (!options_.tokens) return std::string();
  const auto& metadata = context->client_metadata();
  auto found = metadata.find(kTokenHeader);
  std::optional<std::string> name;
  if (found != metadata.end()) {
    name = options_.tokens->principalOf(std::string(found->second.data(), found->second.size()));
  }
  if (!name) status = Status(StatusCode::UNAUTHENTICATED, "missing or unknown token");
  return name;
}

// The pointer leads into streams_, so it may be used only while mutex_ stays held. A stream that
// has not finished its hello, or has ended but is still in the map, counts as no session.
AdminService::Stream* AdminService::session(std::uint64_t id) {
  auto found = streams_.find(id);
  if (found == streams_.end() || !found->second.registered || found->second.ended) return nullptr;
  return &found->second;
}

Status AdminService::unitSession(grpc::CallbackServerContext* context, std::uint64_t id,
                                 Caller& out) {
  Status status;
  std::optional<std::string> caller = principal(context, status);
  if (!caller) return status;
  Locked<Mutex> lock(mutex_);
  const Stream* stream = session(id);
  if (!stream) {
    return Status(StatusCode::FAILED_PRECONDITION,
                  "session " + std::to_string(id) + " is not registered (any more)");
  }
  // Without tokens the caller's name is empty and would match no unit, so the comparison is made
  // only with a token file.
  if (options_.tokens && *caller != stream->unit) {
    return Status(StatusCode::PERMISSION_DENIED,
                  "the token of " + *caller + " cannot act for RIP unit " + stream->unit);
  }
  // Copied under the lock, because the stream may end as soon as mutex_ is released.
  out = Caller{id, stream->unit, stream->incarnation};
  return Status::OK;
}

// The session is checked before the owner's id, so a bad id is reported only to a registered
// caller. `out` is already filled when the id check fails; use it only on OK.
Status AdminService::remoteCaller(grpc::CallbackServerContext* context,
                                  const quon::admin::v1::RemoteRequest& request, Caller& out) {
  Status status = unitSession(context, request.session(), out);
  if (!status.ok()) return status;
  try {
    CheckUnitId(request.rip_unit_id(), "RIP unit id of the owning unit");
  } catch (const std::exception& e) {
    return Status(StatusCode::INVALID_ARGUMENT, e.what());
  }
  return Status::OK;
}

}  // namespace kestrin::admin
