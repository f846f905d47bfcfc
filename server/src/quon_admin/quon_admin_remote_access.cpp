// Remote access: the serving half (this unit's bitmaps used by other units through the
// administration server) and the calls of remote handles on other units' bitmaps.

#include <stdexcept>

#include "common/report.h"
#include "quon_admin/quon_admin.h"
#include "quon_admin/remote_call_timer.h"
#include "quon_bitmap/quon_bitmap.h"
#include "tolmi/errors.h"

namespace kestrin::dovrel::quon {

using iface::quoni::BitmapInfo;
using iface::quoni::FileInfo;
using iface::quoni::IBitmap;
using iface::quoni::OpenMode;

namespace {

constexpr std::size_t kRemotePrefixLength = 5;

std::string bitmapName(int bitmapId, const std::string& ripUnitId) {
  return "bitmap " + std::to_string(bitmapId) + " of RIP unit " + ripUnitId;
}

}  // namespace

// Throws NoSuchBitmap when no handle can be had. Otherwise the handle is kept in
// remotelyAttachedBitmaps, where the open, close and release calls for this id find it.
BitmapInfo QuonAdmin::attachBitmap(int bitmapId, const std::string& ripUnitId) {
  // Only the comparison needs mutex, so it is released before attach runs.
  bool ownUnit;
  {
    Locked lock(mutex);
    ownUnit = ripUnitId == ownRipUnitId;
  }
  if (!ownUnit) QUON_REPORT("incorrect tolmi attach request");
  std::shared_ptr<IBitmap> handle = attach(bitmapId, ripUnitId);
  if (!handle) {
    throw iface::tolmi::NoSuchBitmap("no " + bitmapName(bitmapId, ripUnitId) + " can be attached");
  }
  // Described before it is kept: a bitmap whose description cannot be read stays unattached.
  BitmapInfo description = handle->getInfo();
  // The map keeps one handle per id, so a repeated attach displaces the earlier reference. It is
  // dropped after remoteMutex is released, because the end of a last reference runs the bitmap's
  // destructor, which calls the server.
  std::shared_ptr<IBitmap> replaced;
  {
    Locked lock(remoteMutex);
    replaced = std::exchange(remotelyAttachedBitmaps[bitmapId], handle);
  }
  return description;
}

// Null means that the id is not attached remotely. The returned reference keeps the handle usable
// after remoteMutex is released, even if releaseBitmap removes the entry meanwhile.
std::shared_ptr<IBitmap> QuonAdmin::remotelyAttached(int bitmapId) {
  Locked lock(remoteMutex);
  auto found = remotelyAttachedBitmaps.find(bitmapId);
  return found != remotelyAttachedBitmaps.end() ? found->second : nullptr;
}

// Needs an earlier attachBitmap for the id. The open can wait for other users of the bitmap, so it
// runs without remoteMutex; otherwise the close it waits for could be blocked on that lock.
FileInfo QuonAdmin::openBitmap(int bitmapId, const std::string& ripUnitId, OpenMode mode) {
  std::shared_ptr<IBitmap> handle = remotelyAttached(bitmapId);
  if (!handle) {
    QUON_REPORT("cannot open bitmap without attach");
    throw std::runtime_error("cannot open " + bitmapName(bitmapId, ripUnitId) +
                             ": it is not attached");
  }
  return handle->openFile(mode);
}

// An empty result means that the id is not attached, that its handle is not a local one, or that
// the open would have to wait.
std::optional<FileInfo> QuonAdmin::openBitmapForReadingNow(int bitmapId, const std::string&) {
  // Only a local handle can tell whether an open would wait.
  auto local = std::dynamic_pointer_cast<QuonBitmap>(remotelyAttached(bitmapId));
  if (!local) return std::nullopt;
  return local->openFileForReadingNow();
}

// Ends the open but leaves the handle in the map, so the bitmap can be opened again without a new
// attach.
void QuonAdmin::closeBitmap(int bitmapId, const std::string&) {
  std::shared_ptr<IBitmap> handle = remotelyAttached(bitmapId);
  if (!handle) {
    QUON_REPORT("bitmap not found in remotelyAttachedBitmaps administration");
    return;
  }
  handle->close();
}

void QuonAdmin::releaseBitmap(int bitmapId, const std::string&) {
  std::shared_ptr<IBitmap> handle;
  {
    Locked lock(remoteMutex);
    auto found = remotelyAttachedBitmaps.find(bitmapId);
    if (found != remotelyAttachedBitmaps.end()) {
      // Moved out before the erase, so that the erase destroys only an empty pointer and the
      // bitmap's destructor does not run under remoteMutex.
      handle = std::move(found->second);
      remotelyAttachedBitmaps.erase(found);
    }
  }
  if (!handle) {
    QUON_REPORT("bitmap not found in remotelyAttachedBitmaps administration");
    return;
  }
  handle.reset();  // the last reference: the bitmap is released here, without any lock held
}

// Opens the file at the owning unit, then swaps the first five bytes of its name for the root
// under which this unit reaches it. "/quon/b7" with the remote root "/mnt/u2" becomes
// "/mnt/u2/b7".
FileInfo QuonAdmin::openRemoteBitmap(int bitmapId, const std::string& ripUnitId, OpenMode mode) {
  std::shared_ptr<iface::tolmi::ITolmiConnection> connection = currentConnection();
  if (!connection) {
    throw std::logic_error("cannot open " + bitmapName(bitmapId, ripUnitId) +
                           ": not connected to the administration server");
  }
  FileInfo file;
  {
    // The inner scope ends the timing right after openRemote, so the lookup of the root below is
    // not counted.
    RemoteCallTimer counted(*stats, statistics::RemoteCall::OPEN);
    file = connection->openRemote(bitmapId, ripUnitId, mode);
  }
  try {
    std::string fileName = file.getFileName();
    // A name of exactly five bytes passes and yields the root alone.
    if (fileName.size() < kRemotePrefixLength) {
      throw std::out_of_range("the owning unit of " + bitmapName(bitmapId, ripUnitId) +
                              " gave the file name '" + fileName +
                              "', shorter than its 5-byte root");
    }
    std::string root = connection->getRemoteRoot(ripUnitId);
    file.setFileName(root + fileName.substr(kRemotePrefixLength));
  } catch (...) {
    // The owning unit opened the bitmap; it must not stay open there.
    connection->closeRemote(bitmapId, ripUnitId);
    // Passes on the original exception, so the caller learns why the open failed.
    throw;
  }
  QUON_TRACE(3, "modified path for remoteBitmap: %s", file.getFileName().c_str());
  return file;
}

void QuonAdmin::closeRemoteBitmap(int bitmapId, const std::string& ripUnitId) {
  // After the disconnect there is nobody left to tell.
  if (std::shared_ptr<iface::tolmi::ITolmiConnection> connection = currentConnection()) {
    RemoteCallTimer counted(*stats, statistics::RemoteCall::CLOSE);
    connection->closeRemote(bitmapId, ripUnitId);
  }
}

// After the disconnect this does nothing and counts nothing, as the timer starts only when there
// is a connection to call.
void QuonAdmin::releaseRemoteBitmap(int bitmapId, const std::string& ripUnitId) {
  if (std::shared_ptr<iface::tolmi::ITolmiConnection> connection = currentConnection()) {
    RemoteCallTimer counted(*stats, statistics::RemoteCall::RELEASE);
    connection->releaseRemote(bitmapId, ripUnitId);
  }
}

}  // namespace kestrin::dovrel::quon
