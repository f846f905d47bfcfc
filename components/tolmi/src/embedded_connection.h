/*
 * Declares the object that a unit talks to after registering with the embedded server. It shares
 * ownership of the server, while the server knows it only by address, so the two do not keep each
 * other alive. Calls about the unit's own bitmaps go to the server; remote requests go through
 * owner to another unit's face.
 */
#pragma once

#include <map>
#include <memory>
#include <string>

#include "interfaces/thread_annotations.h"
#include "tolmi/embedded_admin_server.h"

namespace kestrin::iface::tolmi {

// A unit's connection to the embedded administration server. It remembers the remote
// attachments the unit holds on other units, so that they end when the unit disconnects.
// Thread-safe.
class EmbeddedConnection : public ITolmiConnection {
 public:
  EmbeddedConnection(std::shared_ptr<EmbeddedAdminServer> server, std::string ripUnitId);
  ~EmbeddedConnection() override;
  // A copy would hold the same attachment counts and release them a second time in its destructor.
  EmbeddedConnection(const EmbeddedConnection&) = delete;
  EmbeddedConnection& operator=(const EmbeddedConnection&) = delete;

  void disconnect() override;
  bool bitmapCreated(int bitmapId, const std::string& ripUnitId) override;
  bool sendBitmapList(const std::vector<BitmapIdData>& bitmapList, bool last) override;
  bool sendDecrements(const std::vector<BitmapIdData>& bitmapList) override;
  quoni::BitmapInfo attachRemote(int bitmapId, const std::string& ripUnitId) override;
  quoni::FileInfo openRemote(int bitmapId, const std::string& ripUnitId,
                             quoni::OpenMode mode) override;
  bool closeRemote(int bitmapId, const std::string& ripUnitId) override;
  bool releaseRemote(int bitmapId, const std::string& ripUnitId) override;
  std::string getRemoteRoot(const std::string& ripUnitId) override;

 private:
  // Throws std::runtime_error instead of returning null.
  std::shared_ptr<ITolmiClient> owner(const std::string& ripUnitId);
  void releaseAll() EXCLUDES(mutex_);

  const std::shared_ptr<EmbeddedAdminServer> server_;
  const std::string ripUnitId_;
  dovrel::quon::Mutex mutex_;
  bool connected_ GUARDED_BY(mutex_) = true;
  // Attaches not yet released, counted per unit and bitmap; an entry at 0 is erased.
  std::map<EmbeddedAdminServer::Attachment, int> attachments_ GUARDED_BY(mutex_);
};

}  // namespace kestrin::iface::tolmi
