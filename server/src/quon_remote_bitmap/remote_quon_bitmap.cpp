/*
 * Forwards calls on a bitmap of another RIP unit to the registered QuonAdmin, passing the bitmap
 * id and unit id from the stored description. openFile() and close() need a registered admin and
 * throw without one. The destructor sends the release. Operations that need local data are
 * reported and return an empty value, so the caller goes on.
 */
#include "quon_remote_bitmap/remote_quon_bitmap.h"

#include <stdexcept>

#include "common/report.h"
#include "quon_admin/quon_admin.h"

namespace kestrin::dovrel::quon {

using iface::quoni::BitmapData;
using iface::quoni::BitmapInfo;
using iface::quoni::FileInfo;
using iface::quoni::OpenMode;

namespace {

// Throws instead of returning null, so callers can use the result directly. The destructor asks
// QuonAdmin itself because a missing admin is no error there.
std::shared_ptr<QuonAdmin> registeredAdmin() {
  std::shared_ptr<QuonAdmin> admin = QuonAdmin::GetAdmin();
  if (!admin) throw std::logic_error("no bitmap manager is registered to reach remote bitmaps");
  return admin;
}

}  // namespace

RemoteQuonBitmap::RemoteQuonBitmap(BitmapInfo description) : info(std::move(description)) {}

RemoteQuonBitmap::~RemoteQuonBitmap() {
  try {
    // With no server registered there is nobody to tell.
    if (std::shared_ptr<QuonAdmin> admin = QuonAdmin::GetAdmin()) {
      admin->releaseRemoteBitmap(info.getBitmapId(), info.getRipUnitId());
    }
  } catch (const std::exception& e) {
    QUON_REPORT("Cannot release remote bitmap %d of RIP unit %s: %s", info.getBitmapId(),
                info.getRipUnitId().c_str(), e.what());
  }
}

BitmapInfo RemoteQuonBitmap::getInfo() { return info; }

BitmapInfo RemoteQuonBitmap::getCompressedInfo() {
  QUON_REPORT("Cannot be called on a remote bitmap.");
  return BitmapInfo();
}

bool RemoteQuonBitmap::available() {
  QUON_REPORT("Cannot be called on a remote bitmap.");
  return false;
}

BitmapData RemoteQuonBitmap::open(OpenMode) {
  QUON_REPORT("Cannot be called on a remote bitmap.");
  return BitmapData();
}

FileInfo RemoteQuonBitmap::openFile(OpenMode mode) {
  return registeredAdmin()->openRemoteBitmap(info.getBitmapId(), info.getRipUnitId(), mode);
}

int RemoteQuonBitmap::createThumbnail() {
  QUON_REPORT("Cannot be called on a remote bitmap.");
  return 0;
}

void RemoteQuonBitmap::closeThumbnail(const iface::quoni::ThumbnailInfo&) {
  QUON_REPORT("Cannot be called on a remote bitmap.");
}

void RemoteQuonBitmap::close() {
  registeredAdmin()->closeRemoteBitmap(info.getBitmapId(), info.getRipUnitId());
}

}  // namespace kestrin::dovrel::quon
