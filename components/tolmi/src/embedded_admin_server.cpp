/*
 * Keeps one record per unit id in a map guarded by a single mutex, and changes it from two sides.
 * Units report through their connections, which feed the created, list and decrement updates; the
 * owning program's persist and clear instead look up the unit's face, call it with the mutex
 * released, and take the mutex separately to update the persistent set. A record outlives its
 * connection: disconnecting only marks it, and registering again reuses it.
 */
#include "tolmi/embedded_admin_server.h"

#include <stdexcept>

#include "embedded_connection.h"
#include "settings/rip_unit_id.h"
#include "settings/settings.h"

namespace kestrin::iface::tolmi {

using dovrel::quon::Locked;

std::shared_ptr<EmbeddedAdminServer> EmbeddedAdminServer::Instance() {
  static std::shared_ptr<EmbeddedAdminServer> instance = std::make_shared<EmbeddedAdminServer>();
  return instance;
}

std::shared_ptr<ITolmiConnection> EmbeddedAdminServer::registerClient(
    const std::string& ripUnitId, std::shared_ptr<ITolmiClient> client) {
  // The networked administration server's rule, so that a unit runs under either.
  dovrel::quon::CheckRipUnitId(ripUnitId, "RIP unit id");
  // shared_from_this needs this server to be owned by a shared_ptr already, as Instance arranges;
  // a server on the stack would throw std::bad_weak_ptr here.
  auto connection = std::make_shared<EmbeddedConnection>(shared_from_this(), ripUnitId);
  Locked lock(mutex_);
  Unit& unit = units_[ripUnitId];
  // Held as a weak_ptr, so registration does not keep the face alive; once its owner drops it,
  // client() returns null even while the unit still counts as connected.
  unit.client = client;
  unit.connection = connection.get();
  unit.view.connected = true;
  // The persistent set is left alone here: it survives a reconnect until the final list batch
  // prunes it.
  unit.view.bitmaps.clear();  // the unit tells its bitmaps again in its bitmap list
  unit.view.bitmapListComplete = false;
  unit.view.bitmapListBatches = 0;
  unit.view.decrementBatches = 0;
  unit.listInProgress.clear();
  return connection;
}

// Includes units that have disconnected, in the map's sorted order.
std::vector<std::string> EmbeddedAdminServer::units() {
  Locked lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, unit] : units_) names.push_back(name);
  return names;
}

EmbeddedAdminServer::UnitView EmbeddedAdminServer::unit(const std::string& ripUnitId) {
  Locked lock(mutex_);
  auto found = units_.find(ripUnitId);
  if (found == units_.end()) {
    throw std::runtime_error("RIP unit " + ripUnitId +
                             " is not known to the administration server");
  }
  // Returns a copy made under the lock, so the caller's view does not follow later changes.
  return found->second.view;
}

std::shared_ptr<ITolmiClient> EmbeddedAdminServer::client(const std::string& ripUnitId) {
  Locked lock(mutex_);
  auto found = units_.find(ripUnitId);
  if (found == units_.end() || !found->second.view.connected) return nullptr;
  // The shared_ptr returned keeps the face alive for the caller's call after the mutex is
  // released.
  return found->second.client.lock();
}

void EmbeddedAdminServer::persist(const std::string& ripUnitId, const std::vector<int>& ids) {
  std::shared_ptr<ITolmiClient> owner = client(ripUnitId);
  if (!owner) throw std::runtime_error("RIP unit " + ripUnitId + " is not connected");
  std::vector<BitmapIdData> list;
  for (int id : ids) list.emplace_back(id, ripUnitId);
  // The unit answers what it did: a bitmap it does not have is not recorded persistent.
  const std::vector<PersistencyOutcome> outcomes = owner->changeBitmapListPersistency(list, true);
  Locked lock(mutex_);
  Unit& unit = units_[ripUnitId];
  // Outcomes pair with ids by position, and the shorter length bounds the loop. For ids 4, 7, 9
  // answered CHANGED, NO_SUCH_BITMAP, UNCHANGED, 4 and 9 are recorded.
  for (std::size_t i = 0; i < ids.size() && i < outcomes.size(); ++i) {
    if (outcomes[i] != PersistencyOutcome::NO_SUCH_BITMAP) unit.view.persistent.insert(ids[i]);
  }
}

void EmbeddedAdminServer::clear(const std::string& ripUnitId, const std::vector<int>& ids) {
  std::shared_ptr<ITolmiClient> owner = client(ripUnitId);
  if (!owner) throw std::runtime_error("RIP unit " + ripUnitId + " is not connected");
  std::vector<BitmapIdData> list;
  for (int id : ids) list.emplace_back(id, ripUnitId);
  {
    // Unlike persist, this updates the record before calling the unit and ignores the outcomes, so
    // the ids are gone from it even if the call throws.
    Locked lock(mutex_);
    Unit& unit = units_[ripUnitId];
    for (int id : ids) unit.view.persistent.erase(id);
  }
  owner->changeBitmapListPersistency(list, false);
}

void EmbeddedAdminServer::reset() {
  Locked lock(mutex_);
  units_.clear();
}

std::string EmbeddedAdminServer::remoteRoot(const std::string& ripUnitId) {
  auto roots = dovrel::quon::CurrentSettings().remoteRoots;
  auto found = roots.find(ripUnitId);
  return found != roots.end() ? found->second : "/";
}

void EmbeddedAdminServer::bitmapCreated(const std::string& unitId, int bitmapId) {
  Locked lock(mutex_);
  // Indexing creates a record for an id not in the map, for instance after reset; its connected
  // flag stays false until the unit registers.
  units_[unitId].view.bitmaps.insert(bitmapId);
}

void EmbeddedAdminServer::bitmapList(const std::string& unitId,
                                     const std::vector<BitmapIdData>& list, bool last) {
  Locked lock(mutex_);
  Unit& unit = units_[unitId];
  for (const BitmapIdData& record : list) unit.listInProgress.insert(record.getBitmapId());
  ++unit.view.bitmapListBatches;
  if (last) {
    // The list names every bitmap the unit has; what it no longer has is no longer persistent.
    unit.view.bitmaps.insert(unit.listInProgress.begin(), unit.listInProgress.end());
    // Runs after the merge, so ids created while the batches were arriving count too. With 9
    // created meanwhile and batches {5, 6} and {7}, bitmaps holds 5, 6, 7, 9, and a persistent set
    // of {5, 8} shrinks to {5}.
    std::erase_if(unit.view.persistent, [&](int id) { return unit.view.bitmaps.count(id) == 0; });
    unit.listInProgress.clear();
    unit.view.bitmapListComplete = true;
  }
}

void EmbeddedAdminServer::decrements(const std::string& unitId,
                                     const std::vector<BitmapIdData>& list) {
  Locked lock(mutex_);
  Unit& unit = units_[unitId];
  ++unit.view.decrementBatches;
  for (const BitmapIdData& record : list) {
    unit.view.bitmaps.erase(record.getBitmapId());
    unit.view.persistent.erase(record.getBitmapId());
  }
}

void EmbeddedAdminServer::disconnected(const std::string& unitId,
                                       const ITolmiConnection* connection) {
  Locked lock(mutex_);
  auto found = units_.find(unitId);
  // A unit that registered again meanwhile keeps its new connection.
  if (found != units_.end() && found->second.connection == connection) {
    // Bitmaps and persistent ids stay readable through unit(), while client() returns null from
    // now on.
    found->second.view.connected = false;
    found->second.connection = nullptr;
  }
}

}  // namespace kestrin::iface::tolmi
