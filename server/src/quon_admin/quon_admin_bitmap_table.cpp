// The bitmap table: attach, create and release of this unit's bitmaps, and their verification.

#include <stdexcept>
#include <system_error>

#include "common/report.h"
#include "format/i_bitmap_format.h"
#include "quon_admin/quon_admin.h"
#include "quon_admin/remote_call_timer.h"
#include "quon_bitmap/quon_bitmap.h"
#include "quon_remote_bitmap/remote_quon_bitmap.h"
#include "tolmi/errors.h"

namespace kestrin::dovrel::quon {

using iface::quoni::BitmapInfo;
using iface::quoni::IBitmap;

bool QuonAdmin::isOwnRipUnit(const std::string& ripUnitId) const {
  return ripUnitId.empty() || ripUnitId == ownRipUnitId;
}

std::shared_ptr<IBitmap> QuonAdmin::attach(int bitmapId, const std::string& ripUnitId) {
  Locked lock(mutex);
  QUON_TRACE(2, "bitmap=%d, ripUnitId=%s", bitmapId, ripUnitId.c_str());
  if (!isOwnRipUnit(ripUnitId)) {
    std::shared_ptr<iface::tolmi::ITolmiConnection> connection = tolmiConnection;
    lock.unlock();  // the other unit may take its time; nothing here needs the table
    if (!connection) {
      throw std::logic_error("cannot attach bitmap " + std::to_string(bitmapId) + " of RIP unit " +
                             ripUnitId + ": not connected to the administration server");
    }
    try {
      RemoteCallTimer counted(*stats, statistics::RemoteCall::ATTACH);
      return std::make_shared<RemoteQuonBitmap>(connection->attachRemote(bitmapId, ripUnitId));
    } catch (const iface::tolmi::NoSuchBitmap&) {
      return nullptr;  // as for a bitmap of this unit that does not exist
    }
  }

  auto found = bitmaps.find(bitmapId);
  if (found == bitmaps.end()) {
    QUON_REPORT("No bitmap exists with id=%i", bitmapId);
    return nullptr;
  }
  if (std::shared_ptr<QuonBitmap> live = found->second.bitmap.lock()) return live;

  // Verified before a handle exists, so that a bitmap that fails gets no handle at all.
  if (!verifyBitmap(bitmapId)) {
    bitmaps.erase(bitmapId);
    QUON_TRACE(2, "Verify failed during attach - Removing invalid bitmap with id=%d", bitmapId);
    currentStorage()->removeBitmap(bitmapId);
    QUON_REPORT(
        "Verify bitmap failed during attach! Bitmap (id=%d) is removed to prevent repeating "
        "failure.",
        bitmapId);
    return nullptr;
  }
  auto handle = std::make_shared<QuonBitmap>(bitmapId, ownRipUnitId);
  bitmaps[bitmapId].bitmap = handle;
  ++attachedCount;
  return handle;
}

std::shared_ptr<IBitmap> QuonAdmin::createBitmap(const BitmapInfo& info, int& bitmapId,
                                                 std::string& ripUnitId) {
  Locked lock(mutex);
  bitmapId = ++lastBitmapId;
  ripUnitId = ownRipUnitId;
  BitmapInfo description = info;
  description.setBitmapId(bitmapId);
  description.setRipUnitId(ripUnitId);
  auto handle = std::make_shared<QuonBitmap>(description);
  BitmapEntry& entry = bitmaps[bitmapId];
  entry.bitmap = handle;
  entry.persistent = false;
  ++attachedCount;
  // While the server disconnects, clients may still make bitmaps; nobody is left to tell.
  if (tolmiConnection) tolmiConnection->bitmapCreated(bitmapId, ownRipUnitId);
  return handle;
}

std::string QuonAdmin::getRipUnitId() {
  Locked lock(mutex);
  return ownRipUnitId;
}

bool QuonAdmin::verifyBitmap(int bitmapId) {
  std::shared_ptr<IBitmapStorage> store = currentStorage();
  if (!store) throw std::logic_error("cannot verify bitmaps: not connected to storage");
  try {
    // One open: the description and the verification read its header once.
    std::shared_ptr<IStorageFile> file = store->openBitmapFile(bitmapId, true, false);
    BitmapInfo description;
    description.setBitmapId(bitmapId);
    store->describeFile(*file, description);
    std::shared_ptr<IBitmapFormat> format = IBitmapFormat::GetFormat(description.getType());
    bool valid = format->verifyFile(file, description);
    format.reset();
    file->closeFile();
    return valid;
  } catch (const std::system_error&) {
    throw;  // the store could not be read: that says nothing about the bitmap
  } catch (const std::exception&) {
    return false;  // the file cannot even be described: it is damaged
  }
}

void QuonAdmin::bitmapReleased(int bitmapId, bool hasData) {
  std::optional<std::function<void()>> callback;
  bool removed = false;
  Locked lock(mutex);
  auto found = bitmaps.find(bitmapId);
  if (found != bitmaps.end()) {
    BitmapEntry& entry = found->second;
    if (!entry.bitmap.expired()) {
      // An attach made a new handle after this one's last reference was dropped; the entry
      // and the stored bitmap belong to that handle now.
    } else if (!entry.persistent) {
      bitmaps.erase(found);
      removed = true;
      removeReleasedFile(bitmapId);
    } else if (!hasData) {
      QUON_REPORT("Persistent bitmap without bitmap data [id=%d].", bitmapId);
    }
  }
  // Counted down only now, so that a waiting disconnect keeps the storage until the removal
  // above has finished.
  --attachedCount;
  if (attachedCount == 0 && disconnectCallback) {
    QUON_TRACE(2, "Disconnecting from storage now.");
    setStorage(nullptr);
    fileManager.reset();
    callback = std::exchange(disconnectCallback, std::nullopt);
  }
  lock.unlock();
  // The administration server lists the unit's bitmaps: it hears of the removal as of a cleared
  // one's.
  if (removed) addDecrements({bitmapId});
  if (callback) runCallback(*callback);
}

void QuonAdmin::removeReleasedFile(int bitmapId) {
  std::shared_ptr<IBitmapStorage> store = currentStorage();
  if (!store) return;
  // The unlink and the directory sync take milliseconds: they run with `mutex` released, and
  // the id stays in `removals` meanwhile so that no recovered listing brings it back.
  removals.insert(bitmapId);
  {
    Unlocked<RecursiveMutex> unlocked(mutex);
    try {
      store->removeBitmap(bitmapId);
    } catch (const std::exception& e) {
      QUON_REPORT("Cannot remove released bitmap %d: %s", bitmapId, e.what());
    }
  }
  removals.erase(bitmapId);
}

void QuonAdmin::setMemoryUsage(int diff) {
  // 32-bit signed addition that wraps instead of overflowing.
  memoryInUse = static_cast<int>(static_cast<unsigned>(memoryInUse) + static_cast<unsigned>(diff));
  if (memoryInUse < 0) {
    QUON_REPORT("Used memory is negative? In use = %i, diff = %i", memoryInUse, diff);
  }
  if (memoryInUse > memoryLimit) {
    QUON_REPORT("Too much memory in use (%i), limit = %i, diff = %i", memoryInUse, memoryLimit,
                diff);
  }
}

}  // namespace kestrin::dovrel::quon
