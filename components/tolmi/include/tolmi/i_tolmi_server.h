#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/service_slot.h"
#include "quoni/bitmap_info.h"
#include "quoni/records.h"
#include "tolmi/bitmap_id_data.h"
#include "tolmi/i_tolmi_client.h"

namespace kestrin::iface::tolmi {

// A RIP unit's connection to the administration server, returned by registerClient.
// Thread-safe. Operations that reach another unit throw std::runtime_error naming the unit and
// the cause when that unit is not known or cannot answer.
class ITolmiConnection {
 public:
  virtual void disconnect() = 0;
  virtual bool bitmapCreated(int bitmapId, const std::string& ripUnitId) = 0;
  virtual bool sendBitmapList(const std::vector<BitmapIdData>& bitmapList, bool last) = 0;
  virtual bool sendDecrements(const std::vector<BitmapIdData>& bitmapList) = 0;
  // The description of another unit's bitmap; that unit keeps it attached until releaseRemote.
  virtual quoni::BitmapInfo attachRemote(int bitmapId, const std::string& ripUnitId) = 0;
  virtual quoni::FileInfo openRemote(int bitmapId, const std::string& ripUnitId,
                                     quoni::OpenMode mode) = 0;
  virtual bool closeRemote(int bitmapId, const std::string& ripUnitId) = 0;
  virtual bool releaseRemote(int bitmapId, const std::string& ripUnitId) = 0;
  // The prefix under which this unit reaches the files of unit ripUnitId (see the storage's
  // file names for how a root is formed).
  virtual std::string getRemoteRoot(const std::string& ripUnitId) = 0;
  virtual ~ITolmiConnection() = default;
};

// The administration server that keeps the bitmap administration of all RIP units.
class ITolmiServer {
 public:
  using Factory = std::function<std::shared_ptr<ITolmiServer>()>;

  // The administration server this process talks to. By default the embedded one; replaceable
  // through Provider().
  static std::shared_ptr<ITolmiServer> Connect();
  static platform::ServiceSlot<Factory>& Provider();

  // Registers the unit's client face; from then on the administration server calls it. Throws
  // std::invalid_argument naming the id unless it is 1 to 64 of A-Za-z0-9_.- (one rule for every
  // administration server, settings/rip_unit_id.h).
  virtual std::shared_ptr<ITolmiConnection> registerClient(
      const std::string& ripUnitId, std::shared_ptr<ITolmiClient> client) = 0;
  virtual ~ITolmiServer() = default;
};

}  // namespace kestrin::iface::tolmi
