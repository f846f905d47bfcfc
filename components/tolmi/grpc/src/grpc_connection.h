#pragma once

#include <memory>
#include <string>

#include "interfaces/thread_annotations.h"
#include "tolmi/i_tolmi_server.h"
#include "unit_link.h"

namespace kestrin::iface::tolmi::grpcadmin {

// ITolmiConnection over a UnitLink. disconnect() makes the unit leave and hands the link to the
// process's leaving links, which keep it answering the releases that other units still owe until
// the administration server says farewell (or the process ends). Dropped without disconnect(),
// the link ends at once.
// Thread-safe.
class GrpcConnection : public ITolmiConnection {
 public:
  explicit GrpcConnection(std::shared_ptr<UnitLink> link);
  ~GrpcConnection() override;
  GrpcConnection(const GrpcConnection&) = delete;
  GrpcConnection& operator=(const GrpcConnection&) = delete;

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
  const std::shared_ptr<UnitLink> link_;
  dovrel::quon::Mutex mutex_;
  bool disconnected_ GUARDED_BY(mutex_) = false;
};

// Keeps the links of units that left until their sessions end; ends the rest when the process
// ends. Thread-safe.
void KeepLeavingLink(std::shared_ptr<UnitLink> link);

}  // namespace kestrin::iface::tolmi::grpcadmin
