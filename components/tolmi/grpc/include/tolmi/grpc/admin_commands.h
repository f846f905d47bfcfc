#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace kestrin::iface::tolmi::grpcadmin {

// The "quon admin ..." family; args are the words after "admin":
//
//   serve [--listen ADDRESS] [--db FILE] [--token-file FILE] [--roots unit=root;...]
//         [--tls-cert FILE --tls-key FILE [--tls-ca FILE]] [--grace SECONDS]
//   ls      [--admin ADDRESS] [--token-file FILE]
//   persist UNIT ID... [--admin ADDRESS] [--token-file FILE]
//   clear   UNIT ID... [--admin ADDRESS] [--token-file FILE]
//
// serve runs the administration server until SIGINT or SIGTERM and prints "listening on
// HOST:PORT" once it accepts calls. Addresses default to the settings' adminAddress, else
// 127.0.0.1:7420; the token file to the settings' adminTokenFile (the commands use its "@admin"
// line). TLS for the commands comes from QUON_ADMIN_TLS_CA / _CERT / _KEY.
// Returns 0 on success, 1 on failure (the cause on err), 2 on a usage error.
int RunAdminCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The reading half of a job of two units.
struct PeerJobOptions {
  std::string peerUnit;           // the RIP unit whose bitmaps are read
  int expectedBitmaps = 1;        // wait until the peer has at least this many
  std::chrono::seconds wait{30};  // how long to wait for them
};

// Runs a unit on the settings in force (store, runtime directory, ripUnitId, adminAddress,
// adminTokenFile) through the owner's calling order; asks the administration server for the peer
// unit's bitmaps; for each, attaches it remotely, opens it as a file, reads the file through the
// rewritten path, decodes the stored stream and compares every byte with the test page the peer
// rendered (seed = bitmap id, geometry and type from its description), then closes and releases
// it; ends the unit in order. Prints one line per bitmap. Returns 0 when every bitmap checked,
// 1 otherwise (the cause on out).
int RunPeerJob(const PeerJobOptions& options, std::ostream& out);

}  // namespace kestrin::iface::tolmi::grpcadmin
