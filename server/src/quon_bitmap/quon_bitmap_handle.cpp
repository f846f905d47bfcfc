// Construction, description, access states and release of a local bitmap handle.

#include <stdexcept>

#include "common/report.h"
#include "quon_admin/quon_admin.h"
#include "quon_bitmap/quon_bitmap.h"

namespace kestrin::dovrel::quon {

using iface::quoni::BitmapInfo;

RecursiveMutex bitmapMutex;
std::condition_variable_any bitmapCondition;

QuonBitmap::QuonBitmap(const BitmapInfo& description)
    : info(description), accessState(AccessState::CREATED) {
  std::shared_ptr<IBitmapFormat> bitmapFormat = IBitmapFormat::GetFormat(info.getType());
  info.setSizeCompressed(0);
  // The format completes the size from the geometry; a description it cannot complete would
  // otherwise make a bitmap of whatever size it named (0 when none).
  if (!bitmapFormat->completeInfo(info)) {
    throw std::invalid_argument(
        "cannot create bitmap " + std::to_string(info.getBitmapId()) + ": its description (" +
        std::to_string(info.getWidth()) + "x" + std::to_string(info.getHeight()) + ", " +
        std::to_string(info.getSeparations()) + " separations x " +
        std::to_string(info.getBitsPerSample()) + " bits, size " + std::to_string(info.getSize()) +
        ") gives no valid data size (at most 2^31-1 bytes, 1 to 32 bits per sample)");
  }
  storage()->prepareBitmap(info);
}

QuonBitmap::QuonBitmap(int bitmapId, const std::string& ripUnitId)
    : accessState(AccessState::UNLOADED) {
  info.setBitmapId(bitmapId);
  info.setRipUnitId(ripUnitId);
}

QuonBitmap::~QuonBitmap() {
  if (accessState == AccessState::READING || accessState == AccessState::WRITING) {
    QUON_REPORT("Bitmap can't be released while it is still open.");
  }
  if (accessState != AccessState::CREATED && accessState != AccessState::CLOSED &&
      accessState != AccessState::UNLOADED) {
    QUON_REPORT("Internal error in the QUON");
  }
  if (readCount != 0) QUON_REPORT("Internal error in the QUON");
  // With no server registered there is nobody to tell.
  if (std::shared_ptr<QuonAdmin> admin = QuonAdmin::GetAdmin()) {
    admin->bitmapReleased(info.getBitmapId(), accessState != AccessState::CREATED);
  }
}

std::shared_ptr<IBitmapStorage> QuonBitmap::storage() {
  std::shared_ptr<IBitmapStorage> current = QuonAdmin::GetStorage();
  if (!current) {
    throw std::logic_error("the bitmap manager is not connected to its storage");
  }
  return current;
}

std::shared_ptr<IBitmapFormat> QuonBitmap::format() const {
  return IBitmapFormat::GetFormat(info.getType());
}

void QuonBitmap::loadInfo() {
  if (accessState != AccessState::UNLOADED) return;
  try {
    std::shared_ptr<IBitmapStorage> store = storage();
    // One open: the description and the format's read of the thumbnails share its header.
    std::shared_ptr<IStorageFile> file = store->openBitmapFile(info.getBitmapId(), true, false);
    store->describeFile(*file, info);
    format()->readFileInfo(file, info, thumbnails);
    file->closeFile();
  } catch (...) {
    BitmapInfo unloaded;
    unloaded.setBitmapId(info.getBitmapId());
    unloaded.setRipUnitId(info.getRipUnitId());
    info = unloaded;
    thumbnails.clear();
    throw;
  }
  accessState = AccessState::CLOSED;  // nobody waits on an unloaded bitmap
}

void QuonBitmap::setAccessState(AccessState newState) {
  if (newState == accessState) return;
  accessState = newState;
  if (newState != AccessState::BUSY) bitmapCondition.notify_all();
}

void QuonBitmap::waitForState(std::initializer_list<AccessState> states) {
  auto reached = [&](AccessState state) {
    for (AccessState wanted : states) {
      if (state == wanted) return true;
    }
    return false;
  };
  while (!reached(accessState)) bitmapCondition.wait(bitmapMutex);
}

QuonBitmap::AccessState QuonBitmap::stateBeforeWrite() const {
  return info.getSizeCompressed() == 0 ? AccessState::CREATED : AccessState::CLOSED;
}

BitmapInfo QuonBitmap::getInfo() {
  Locked lock(bitmapMutex);
  loadInfo();
  return info;
}

BitmapInfo QuonBitmap::getCompressedInfo() {
  Locked lock(bitmapMutex);
  loadInfo();
  while (info.getSizeCompressed() == 0) bitmapCondition.wait(bitmapMutex);
  return info;
}

bool QuonBitmap::available() {
  Locked lock(bitmapMutex);
  return accessState != AccessState::CREATED && accessState != AccessState::WRITING;
}

QuonBitmap::AccessState QuonBitmap::getAccessState() {
  Locked lock(bitmapMutex);
  return accessState;
}

int QuonBitmap::getReadCount() {
  Locked lock(bitmapMutex);
  return readCount;
}

}  // namespace kestrin::dovrel::quon
