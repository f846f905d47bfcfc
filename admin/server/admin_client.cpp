/*
 * Turns the list, persist and clear commands into blocking gRPC calls on one stub. A call builds
 * its own context, prepare() puts the deadline and the token on it, and noteServer() records who
 * answered. A status that is not OK goes to fail(), which throws, so a returned value comes from a
 * successful call.
 */
#include "admin_client.h"

#include <stdexcept>

#include "token_file.h"

namespace kestrin::iface::tolmi::grpcadmin {

namespace pb = quon::admin::v1;

AdminClient::AdminClient(const std::string& address, std::string token, const TlsFiles& tls)
    : address_(address),
      token_(std::move(token)),
      stub_(pb::Administration::NewStub(MakeChannel(address, tls))) {}

// gRPC does not let one context serve two calls, and the deadline is fixed as a point in time
// here, so this runs on a fresh context just before the call.
void AdminClient::prepare(grpc::ClientContext& context) const {
  context.set_deadline(DeadlineIn(kCommandDeadline));
  if (!token_.empty()) context.AddMetadata(kTokenHeader, token_);
}

// Reads the initial metadata, which is there once the blocking call has finished. With no server
// name but leadership 4 the text is "a server, leadership 4"; with neither key it becomes empty,
// which also clears the text of an earlier call.
void AdminClient::noteServer(const grpc::ClientContext& context) {
  const auto& metadata = context.GetServerInitialMetadata();
  auto value = [&](const char* key) {
    auto found = metadata.find(key);
    // Metadata values are not null-terminated, so the string is built from pointer and length.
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

void AdminClient::fail(const std::string& what, const grpc::Status& status) const {
  throw std::runtime_error("cannot " + what + " at the administration server " + address_ + ": " +
                           Describe(status));
}

pb::ListReply AdminClient::list() {
  grpc::ClientContext context;
  prepare(context);
  pb::ListReply reply;
  grpc::Status status = stub_->List(&context, pb::ListRequest(), &reply);
  // Stands before the status check, so that answeredBy() is up to date even when fail() throws.
  noteServer(context);
  if (!status.ok()) fail("list the units", status);
  return reply;
}

std::vector<int> AdminClient::persist(const std::string& ripUnitId,
                                      const std::vector<int>& bitmapIds) {
  return changePersistency(ripUnitId, bitmapIds, true);
}

std::vector<int> AdminClient::clear(const std::string& ripUnitId,
                                    const std::vector<int>& bitmapIds) {
  return changePersistency(ripUnitId, bitmapIds, false);
}

std::vector<int> AdminClient::changePersistency(const std::string& ripUnitId,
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
  if (!status.ok()) {
    fail(persistent ? "make bitmaps of RIP unit " + ripUnitId + " persistent"
                    : "clear the persistency of bitmaps of RIP unit " + ripUnitId,
         status);
  }
  return {reply.unchanged_ids().begin(), reply.unchanged_ids().end()};
}

}  // namespace kestrin::iface::tolmi::grpcadmin
