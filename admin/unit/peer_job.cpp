/*
 * Runs a RIP unit that reads the bitmaps of another one. RunPeerJob starts the unit, has
 * PeerBitmaps poll the administration server until the peer is ready, and passes each id to
 * ReadRemotePage. Failures are counted and printed on the way, and the count decides the closing
 * line and the exit code. The settings in force supply the server's address, the token file and
 * the unit's own id.
 */
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "admin/peer_job.h"
#include "admin_protocol/token_file.h"
#include "commands/admin_client.h"
#include "quon/unit_owner.h"
#include "remote_read.h"
#include "settings/settings.h"

namespace kestrin::admin {

namespace {

// A unit of a demonstration job has a small store: a minute for the recovery and the disconnect.
constexpr dovrel::quon::UnitOwnerDeadlines kUnitDeadlines{std::chrono::seconds(60),
                                                          std::chrono::seconds(60)};

// The peer's bitmaps, once the peer is connected and has at least `expected` of them.
std::vector<int> PeerBitmaps(const PeerJobOptions& options) {
  dovrel::quon::Settings settings = dovrel::quon::CurrentSettings();
  // The token is looked up under this unit's own id, not the peer's; without a token file it stays
  // empty.
  std::string token = settings.adminTokenFile.empty()
                          ? ""
                          : TokenFile::Load(settings.adminTokenFile).tokenOf(settings.ripUnitId);
  AdminClient client(settings.adminAddress, token, TlsFiles::FromEnvironment());
  auto deadline = std::chrono::steady_clock::now() + options.wait;
  for (;;) {
    // Both start afresh in each round, so that ids of an earlier reply are not added twice and a
    // peer that has gone does not still count as connected.
    std::vector<int> ids;
    bool connected = false;
    quon::admin::v1::ListReply reply = client.list();
    for (const auto& unit : reply.units()) {
      if (unit.rip_unit_id() != options.peerUnit) continue;
      connected = unit.connected();
      for (const auto& bitmap : unit.bitmaps()) ids.push_back(bitmap.bitmap_id());
    }
    // Returns whatever the peer has by then, not just the expected number: with 3 expected and 5
    // listed, all 5 are read.
    if (connected && static_cast<int>(ids.size()) >= options.expectedBitmaps) return ids;
    // Tested after the list, so even a wait of zero asks the server once.
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("RIP unit " + options.peerUnit + " has " +
                               std::to_string(ids.size()) + " bitmap(s)" +
                               (connected ? "" : " and is not connected") + " after " +
                               std::to_string(options.wait.count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int RunPeerJob(const PeerJobOptions& options, std::ostream& out) {
  dovrel::quon::Settings settings = dovrel::quon::CurrentSettings();
  if (settings.adminAddress.empty()) {
    out << "quon run: a job of two units needs an administration server (--admin)\n";
    return 1;
  }
  int failures = 0;
  // Declared outside the try so that the unit outlives a failure in it and can still be stopped
  // below. It stays empty when its construction throws, and then there is nothing to stop.
  std::optional<dovrel::quon::UnitOwner> unit;
  try {
    unit.emplace(kUnitDeadlines);
    out << "RIP unit " << settings.ripUnitId << " reads the bitmaps of RIP unit "
        << options.peerUnit << "\n";
    for (int id : PeerBitmaps(options)) {
      // A bitmap that fails is counted and the loop goes on to the next; a failure of the start or
      // of PeerBitmaps goes to the outer catch and ends the reading.
      try {
        out << ReadRemotePage(unit->quon(), id, options.peerUnit) << "\n";
      } catch (const std::exception& e) {
        ++failures;
        out << "FAILED: " << e.what() << "\n";
      }
    }
  } catch (const std::exception& e) {
    ++failures;
    out << "FAILED: " << e.what() << "\n";
  }
  try {
    if (unit) unit->stop();
  } catch (const std::exception&) {
    ++failures;
    // The 60 s are written out here and must be changed together with kUnitDeadlines.
    out << "FAILED: RIP unit " << settings.ripUnitId << " did not disconnect within 60 s\n";
  }
  out << (failures == 0 ? "all bitmaps checked\n" : "some bitmaps failed\n");
  return failures == 0 ? 0 : 1;
}

}  // namespace kestrin::admin
