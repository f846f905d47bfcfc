#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "interfaces/thread_annotations.h"
#include "tolmi/i_tolmi_server.h"

namespace kestrin::iface::tolmi {

// The administration server inside this process, the default behind ITolmiServer::Connect.
//
// It registers units (RIP unit ids as settings/rip_unit_id.h has them: registerClient throws
// std::invalid_argument naming another id) and keeps their bitmap administration: which bitmaps
// each unit has (from bitmapCreated, sendBitmapList and sendDecrements) and which it made
// persistent. The owning program makes bitmaps persistent and clears that again through persist and
// clear, which call the unit's ITolmiClient face. Remote requests (attachRemote, openRemote,
// closeRemote, releaseRemote) are forwarded to the owning unit's face; a unit that is not
// registered gives a std::runtime_error naming it. A unit that disconnects has the remote
// attachments it still holds released on its behalf.
//
// getRemoteRoot answers from the settings' remoteRoots, or else the identity root "/": the units
// of one process see the same paths.
//
// Thread-safe. No lock is held while a unit's face is called.
class EmbeddedAdminServer : public ITolmiServer,
                            public std::enable_shared_from_this<EmbeddedAdminServer> {
 public:
  // The one embedded administration server of the process.
  static std::shared_ptr<EmbeddedAdminServer> Instance();

  std::shared_ptr<ITolmiConnection> registerClient(const std::string& ripUnitId,
                                                   std::shared_ptr<ITolmiClient> client) override;

  // What the administration knows of a unit.
  struct UnitView {
    bool connected = false;
    std::set<int> bitmaps;
    std::set<int> persistent;
    bool bitmapListComplete = false;  // the last batch of the unit's bitmap list has arrived
    int bitmapListBatches = 0;        // batches received since the unit registered
    int decrementBatches = 0;         // sendDecrements calls received since the unit registered
  };
  std::vector<std::string> units();
  UnitView unit(const std::string& ripUnitId);

  // The owning program's commands: make bitmaps of a unit persistent, and clear that again. The
  // unit answers what it did (changeBitmapListPersistency): a bitmap it does not have is not
  // recorded persistent, and one that already is as asked is no error.
  void persist(const std::string& ripUnitId, const std::vector<int>& bitmapIds) EXCLUDES(mutex_);
  void clear(const std::string& ripUnitId, const std::vector<int>& bitmapIds) EXCLUDES(mutex_);

  // Forgets every unit (tests).
  void reset();

  // Used by the connections.
  struct Attachment {
    std::string ripUnitId;
    int bitmapId;
    auto operator<=>(const Attachment&) const = default;
  };
  std::shared_ptr<ITolmiClient> client(const std::string& ripUnitId) EXCLUDES(mutex_);
  std::string remoteRoot(const std::string& ripUnitId);
  void bitmapCreated(const std::string& unit, int bitmapId);
  void bitmapList(const std::string& unit, const std::vector<BitmapIdData>& list, bool last);
  void decrements(const std::string& unit, const std::vector<BitmapIdData>& list);
  void disconnected(const std::string& unit, const ITolmiConnection* connection);

 private:
  struct Unit {
    std::weak_ptr<ITolmiClient> client;
    const ITolmiConnection* connection = nullptr;
    UnitView view;
    std::set<int> listInProgress;
  };

  dovrel::quon::Mutex mutex_;
  std::map<std::string, Unit> units_ GUARDED_BY(mutex_);
};

}  // namespace kestrin::iface::tolmi
