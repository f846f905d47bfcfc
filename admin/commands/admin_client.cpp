/*
 * Talks to the administration server over gRPC and turns its replies into plain lists, ids and
 * outcome values. A call takes a fresh context, gives it a deadline and the token, runs the
 * blocking stub method, notes from the metadata who answered, and only then judges the status.
 * Listing throws on failure; persist and clear share one function that returns the outcome as a
 * value, and they turn anything but DONE into an exception. The note of who answered is a member
 * that the next call overwrites, so it has to be read before that.
 */
#include "commands/admin_client.h"

#include <stdexcept>

#include "admin_protocol/token_file.h"
#include "settings/settings.h"

namespace kestrin::admin {

namespace pb = quon::admin::v1;

AdminClient::AdminClient(const std::string& address, std::string token, const TlsFiles& tls)
    : address_(address),
      token_(std::move(token)),
      stub_(pb::Administration::NewStub(MakeChannel(address, tls))) {}

std::unique_ptr<AdminClient> AdminClient::FromSettings(const dovrel::quon::Settings& settings) {
  const std::string& tokenFile = settings.adminTokenFile;
  // Without a token file the token is empty, and prepare() then sends no token header at all
  // rather than an empty one.
  std::string token = tokenFile.empty() ? "" : TokenFile::Load(tokenFile).tokenOf(kAdminPrincipal);
  return std::make_unique<AdminClient>(
      settings.adminAddress.empty() ? kDefaultAdminAddress : settings.adminAddress, token,
      TlsFiles::FromEnvironment());
}

void AdminClient::prepare(grpc::ClientContext& context) const {
  context.set_deadline(DeadlineIn(kCommandDeadline));
  if (!token_.empty()) context.AddMetadata(kTokenHeader, token_);
}

// Has to run after the stub call returned, because the server's initial metadata is filled in by
// the call. When neither header came, the note of an earlier call is cleared instead of being left
// to mislead.
void AdminClient::noteServer(const grpc::ClientContext& context) {
  const auto& metadata = context.GetServerInitialMetadata();
  auto value = [&](const char* key) {
    auto found = metadata.find(key);
    // Metadata values are not null-terminated, so the length has to be passed along.
    return found == metadata.end() ? std::string()
                                   : std::string(found->second.data(), found->second.size());
  };
  const std::string server = value("quon-server");
  const std::string leadership = value("quon-leadership");
  answeredBy_ = server.empty() && leadership.empty()
                    ? ""
                    : (server.empty() ? "a server" : server) + ", leadership " + leadership;
}

std::string AdminClient::answeredBy() const { return answeredBy_; }

std::string AdminClient::failure(const std::string& what, const grpc::Status& status) const {
  return "cannot " + what + " at the administration server " + address_ + ": " + Describe(status);
}

void AdminClient::fail(const std::string& what, const grpc::Status& status) const {
  throw std::runtime_error(failure(what, status));
}

pb::ListReply AdminClient::list() {
  grpc::ClientContext context;
  prepare(context);
  pb::ListReply reply;
  grpc::Status status = stub_->List(&context, pb::ListRequest(), &reply);
  // Comes before the status check, so that a call the server refused still tells which server
  // refused it.
  noteServer(context);
  if (!status.ok()) fail("list the units", status);
  return reply;
}

std::vector<int> AdminClient::persist(const std::string& ripUnitId,
                                      const std::vector<int>& bitmapIds) {
  PersistencyAnswer answer = changePersistency(ripUnitId, bitmapIds, true);
  if (answer.status != AdminCallStatus::DONE) throw std::runtime_error(answer.error);
  return answer.unchanged;
}

std::vector<int> AdminClient::clear(const std::string& ripUnitId,
                                    const std::vector<int>& bitmapIds) {
  PersistencyAnswer answer = changePersistency(ripUnitId, bitmapIds, false);
  if (answer.status != AdminCallStatus::DONE) throw std::runtime_error(answer.error);
  return answer.unchanged;
}

namespace {

// Transport failures are sorted out first, by code alone. The trailing metadata is consulted only
// for the other codes, where a failure header with the value for an unknown bitmap separates
// NO_SUCH_BITMAP from the remaining refusals.
AdminCallStatus StatusOf(const grpc::Status& status, const grpc::ClientContext& context) {
  if (status.ok()) return AdminCallStatus::DONE;
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::CANCELLED:
      return AdminCallStatus::UNREACHABLE;
    default:
      break;
  }
  const auto& trailing = context.GetServerTrailingMetadata();
  auto failure = trailing.find(kFailureHeader);
  if (failure != trailing.end() && failure->second == kNoSuchBitmapFailure) {
    return AdminCallStatus::NO_SUCH_BITMAP;
  }
  return AdminCallStatus::REFUSED;
}

}  // namespace

PersistencyAnswer AdminClient::changePersistency(const std::string& ripUnitId,
                                                 const std::vector<int>& bitmapIds,
                                                 bool persistent) {
  grpc::ClientContext context;
  prepare(context);
  pb::PersistencyRequest request;
  request.set_rip_unit_id(ripUnitId);
  request.mutable_bitmap_ids()->Add(bitmapIds.begin(), bitmapIds.end());
  pb::Ack reply;
  grpc::Status status = persistent ? stub_->Persist(&context, request, &reply)
                                   : stub_->Clear(&context, request, &reply);
  noteServer(context);
  PersistencyAnswer answer;
  answer.status = StatusOf(status, context);
  // The reply is read only after an OK status; otherwise unchanged stays empty and error carries
  // the text that persist() and clear() throw.
  if (answer.status == AdminCallStatus::DONE) {
    answer.unchanged.assign(reply.unchanged_ids().begin(), reply.unchanged_ids().end());
  } else {
    answer.error = failure(persistent ? "make bitmaps of RIP unit " + ripUnitId + " persistent"
                                      : "clear the persistency of bitmaps of RIP unit " + ripUnitId,
                           status);
  }
  return answer;
}

}  // namespace kestrin::admin
