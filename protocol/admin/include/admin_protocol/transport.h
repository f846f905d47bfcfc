#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

namespace kestrin::admin {

// Where the administration server listens when nothing else is said.
inline constexpr const char* kDefaultAdminAddress = "127.0.0.1:7420";

// How long calls may take. A forwarded call waits for the owning unit, which may check a file
// before it answers; everything else is quick.
inline constexpr std::chrono::seconds kForwardDeadline{30};
inline constexpr std::chrono::seconds kOwnerAnswerDeadline{25};
inline constexpr std::chrono::seconds kCommandDeadline{60};
inline constexpr std::chrono::seconds kRegisterDeadline{10};

// Certificate files for TLS. The unit side takes them from QUON_ADMIN_TLS_CA (the authority that
// signed the administration server's certificate), QUON_ADMIN_TLS_CERT and QUON_ADMIN_TLS_KEY
// (the unit's own certificate, when the administration server asks for one); the administration
// server from its --tls-cert, --tls-key and --tls-ca flags (with a CA it requires and checks
// client certificates). No files: plain connections.
struct TlsFiles {
  std::string cert;
  std::string key;
  std::string ca;

  static TlsFiles FromEnvironment();
};

// How a channel to a list of addresses (address_list.h) finds the one to use.
enum class ListUse {
  // All addresses are tried at once and calls go to one that accepted: of administration servers
  // only the active one listens, and one whose host is gone holds up nobody.
  kAnyThatAccepts,
  // In order, each attempt given 1 s, the next address when the used one goes: etcd members,
  // each server asking the member on its own host first.
  kFirstThatAccepts,
};

// A channel to the administration server, with keepalive pings every second so that a lost
// administration server is noticed within seconds, and bounded message sizes. The address may be
// a list (address_list.h), used as `use` says. Throws std::invalid_argument for a bad list.
std::shared_ptr<grpc::Channel> MakeChannel(const std::string& address, const TlsFiles& tls,
                                           ListUse use = ListUse::kAnyThatAccepts);

// Listens on the address with the credentials the files give and the same keepalive and size
// limits. *port receives the port that was bound (for "host:0") when the server starts.
void AddListener(grpc::ServerBuilder& builder, const std::string& address, const TlsFiles& tls,
                 int* port);

// A deadline `timeout` from now.
inline std::chrono::system_clock::time_point DeadlineIn(std::chrono::milliseconds timeout) {
  return std::chrono::system_clock::now() + timeout;
}

// The trailing metadata of a failed call that says what failed, so that a client acts on it
// without reading the message: kNoSuchBitmapFailure when the unit, or the administration server
// for it, has no bitmap of the request (the server may not have heard of a new one yet).
inline constexpr const char* kFailureHeader = "quon-failure";
inline constexpr const char* kNoSuchBitmapFailure = "no-such-bitmap";

// "code: message" of a failed call, for exception texts.
std::string Describe(const grpc::Status& status);

// Whether the address is a loopback address (127.0.0.0/8, [::1], localhost).
bool IsLoopbackAddress(const std::string& address);

}  // namespace kestrin::admin
