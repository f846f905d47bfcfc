#include "admin_protocol/transport.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "admin_protocol/address_list.h"
#include "admin_protocol/wire.h"

namespace kestrin::admin {

namespace {

std::string ReadPemFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read TLS file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().size() > (1 << 20)) throw std::runtime_error("TLS file " + path + " is too large");
  return text.str();
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void SetKeepalive(grpc::ChannelArguments& args) {
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 2000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
}

}  // namespace

TlsFiles TlsFiles::FromEnvironment() {
  return TlsFiles{Env("QUON_ADMIN_TLS_CERT"), Env("QUON_ADMIN_TLS_KEY"), Env("QUON_ADMIN_TLS_CA")};
}

std::shared_ptr<grpc::Channel> MakeChannel(const std::string& address, const TlsFiles& tls,
                                           ListUse use) {
  grpc::ChannelArguments args;
  SetKeepalive(args);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, kMaxMessageBytes);
  args.SetInt(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, kMaxMessageBytes);
  // A restarted administration server is found again within a second. The minimum backoff keeps
  // gRPC's default: it is also the least time a connection attempt is given, and a loaded
  // machine can need more than a fraction of a second to complete one.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  const std::string target = ChannelTarget(address);
  if (target != address && use == ListUse::kAnyThatAccepts) {
    // Every address is connected at once, each attempt given gRPC's own time: on a loaded machine
    // the server that accepts may need more than a second to complete one.
    args.SetLoadBalancingPolicyName("round_robin");
  } else if (target != address) {
    // In order: an address that does not answer (its host is gone) holds a connection attempt
    // for 1 s, not gRPC's 20 s, before the next address is tried.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (tls.ca.empty()) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = ReadPemFile(tls.ca);
    if (!tls.cert.empty()) options.pem_cert_chain = ReadPemFile(tls.cert);
    if (!tls.key.empty()) options.pem_private_key = ReadPemFile(tls.key);
    credentials = grpc::SslCredentials(options);
  }
  return grpc::CreateCustomChannel(target, credentials, args);
}

void AddListener(grpc::ServerBuilder& builder, const std::string& address, const TlsFiles& tls,
                 int* port) {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (tls.cert.empty() && tls.key.empty()) {
    if (!tls.ca.empty()) throw std::invalid_argument("--tls-ca needs --tls-cert and --tls-key");
    credentials = grpc::InsecureServerCredentials();
  } else {
    if (tls.cert.empty() || tls.key.empty()) {
      throw std::invalid_argument("TLS needs both --tls-cert and --tls-key");
    }
    grpc::SslServerCredentialsOptions options(
        tls.ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                       : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = tls.ca.empty() ? "" : ReadPemFile(tls.ca);
    options.pem_key_cert_pairs.push_back({ReadPemFile(tls.key), ReadPemFile(tls.cert)});
    credentials = grpc::SslServerCredentials(options);
  }
  // One administration server per address: gRPC would otherwise let a second one bind the same
  // port beside the first and the kernel split the units' connections between them.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 2000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 500);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  // Sessions and forwarded calls block their threads; enough pollers keep the server from
  // starting and ending a thread per call.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 4);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 16);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);
  builder.AddListeningPort(address, credentials, port);
}

std::string Describe(const grpc::Status& status) {
  static const char* const kNames[] = {"OK",
                                       "CANCELLED",
                                       "UNKNOWN",
                                       "INVALID_ARGUMENT",
                                       "DEADLINE_EXCEEDED",
                                       "NOT_FOUND",
                                       "ALREADY_EXISTS",
                                       "PERMISSION_DENIED",
                                       "RESOURCE_EXHAUSTED",
                                       "FAILED_PRECONDITION",
                                       "ABORTED",
                                       "OUT_OF_RANGE",
                                       "UNIMPLEMENTED",
                                       "INTERNAL",
                                       "UNAVAILABLE",
                                       "DATA_LOSS",
                                       "UNAUTHENTICATED"};
  int code = static_cast<int>(status.error_code());
  std::string name = code >= 0 && code <= 16 ? kNames[code] : std::to_string(code);
  return status.error_message().empty() ? name : name + ": " + status.error_message();
}

bool IsLoopbackAddress(const std::string& address) {
  std::string host = address;
  if (host.rfind("ipv4:", 0) == 0) host = host.substr(5);
  if (host.rfind("ipv6:", 0) == 0) host = host.substr(5);
  if (host.rfind("[::1]", 0) == 0) return true;
  std::size_t colon = host.rfind(':');
  if (colon != std::string::npos) host = host.substr(0, colon);
  return host == "localhost" || host.rfind("127.", 0) == 0;
}

}  // namespace kestrin::admin
