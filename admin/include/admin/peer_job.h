#pragma once

#include <chrono>
#include <ostream>
#include <string>

namespace kestrin::admin {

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

}  // namespace kestrin::admin
