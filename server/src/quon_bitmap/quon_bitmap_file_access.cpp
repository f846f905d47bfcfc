// Access to a bitmap's storage file by the client itself, and the thumbnails it adds.

#include "common/report.h"
#include "quon_bitmap/quon_bitmap.h"

namespace kestrin::dovrel::quon {

using iface::quoni::BitmapInfo;
using iface::quoni::FileInfo;
using iface::quoni::OpenMode;
using iface::quoni::ThumbnailInfo;

FileInfo QuonBitmap::openFile(OpenMode mode) {
  Locked lock(bitmapMutex);
  loadInfo();
  std::string fileName;
  switch (mode) {
    case OpenMode::WRITE:
      openFileNameWrite(fileName);
      break;
    case OpenMode::READ:
    case OpenMode::READ_COMPRESSED:
      openFileRead(fileName);
      break;
    case OpenMode::UPDATE:
      openFileUpdate(fileName);
      break;
    default:
      QUON_REPORT("Unknown OpenMode: %s", iface::quoni::ToString(mode).c_str());
      break;
  }
  return fileRecord(fileName);
}

std::optional<FileInfo> QuonBitmap::openFileForReadingNow() {
  Locked lock(bitmapMutex);
  loadInfo();
  if (accessState != AccessState::CLOSED && accessState != AccessState::FILE_READING) {
    return std::nullopt;
  }
  std::string fileName;
  openFileRead(fileName);  // in these states it does not wait
  return fileRecord(fileName);
}

FileInfo QuonBitmap::fileRecord(const std::string& fileName) {
  FileInfo record;
  record.setFileName(fileName);
  record.setBitmapOffset(format()->getBitmapOffset());
  record.setBitmapSize(info.getSizeCompressed());
  record.setThumbnails(thumbnails);
  return record;
}

void QuonBitmap::openFileNameWrite(std::string& fileName) {
  if (accessState != AccessState::CREATED) {
    QUON_REPORT("To write a bitmap multiple times, use UPDATE");
  }
  fileName = storage()->acquireFile(info.getBitmapId(), false);
  enterFileWriting();
}

void QuonBitmap::enterFileWriting() {
  infoBeforeFileWrite = info;
  thumbnailsBeforeFileWrite = thumbnails;
  setAccessState(AccessState::FILE_WRITING);
}

void QuonBitmap::openFileRead(std::string& fileName) {
  waitForState({AccessState::FILE_READING, AccessState::CLOSED});
  ++readCount;
  try {
    fileName = storage()->acquireFile(info.getBitmapId(), true);
  } catch (...) {
    --readCount;
    throw;
  }
  setAccessState(AccessState::FILE_READING);
}

void QuonBitmap::openFileUpdate(std::string& fileName) {
  waitForState({AccessState::CLOSED});
  fileName = storage()->acquireFile(info.getBitmapId(), false);
  enterFileWriting();
}

void QuonBitmap::closeFileRead() {
  // The reader is gone even when the storage fails to end its access.
  try {
    storage()->releaseFile(info.getBitmapId(), true);
  } catch (...) {
    if (--readCount == 0) setAccessState(AccessState::CLOSED);
    throw;
  }
  if (--readCount == 0) setAccessState(AccessState::CLOSED);
}

// The check of the client's file (which decodes its whole stream) and the commit run without
// the lock while the state is BUSY, on a copy of the description.
void QuonBitmap::closeFileWrite() {
  try {
    std::shared_ptr<IBitmapStorage> store = storage();
    std::shared_ptr<IBitmapFormat> bitmapFormat = format();
    const int bitmapId = info.getBitmapId();
    setAccessState(AccessState::BUSY);
    BitmapInfo copy = info;
    {
      Unlocked unlocked(bitmapMutex);
      store->releaseFile(bitmapId, false);
      std::shared_ptr<IStorageFile> file = store->openBitmapFile(bitmapId, true, true);
      bitmapFormat->completeInfo(copy);
      bitmapFormat->afterFileWrite(file, copy);
      bitmapFormat->finishFileWrite(file, copy);
      file->closeFile();
    }
    info = copy;
  } catch (...) {
    // The unfinished file is dropped uncommitted; the stored bitmap is as it was before.
    info = infoBeforeFileWrite;
    thumbnails = thumbnailsBeforeFileWrite;
    thumbnailOpen = false;
    setAccessState(stateBeforeWrite());
    throw;
  }
  setAccessState(AccessState::CLOSED);
}

int QuonBitmap::createThumbnail() {
  Locked lock(bitmapMutex);
  if (accessState != AccessState::FILE_WRITING) {
    QUON_REPORT("Bitmap must be opened for file writing");
  }
  if (thumbnailOpen) {
    QUON_REPORT(
        "Only one thumbnail can be created at a single time, close the currently open one first");
  }
  const bool wasOpen = thumbnailOpen;
  thumbnailOpen = true;
  try {
    std::shared_ptr<IBitmapFormat> bitmapFormat = format();
    if (!bitmapFormat->supportsThumbnails()) {
      QUON_REPORT("Bitmap format does not support thumbnails");
    }
    return bitmapFormat->addThumbnail(info, thumbnails);
  } catch (...) {
    thumbnailOpen = wasOpen;
    throw;
  }
}

void QuonBitmap::closeThumbnail(const ThumbnailInfo& thumbnail) {
  Locked lock(bitmapMutex);
  if (accessState != AccessState::FILE_WRITING) {
    QUON_REPORT("Bitmap must be opened for file writing");
  }
  if (!thumbnailOpen) QUON_REPORT("No newly created thumbnails to close");
  thumbnailOpen = false;
  std::shared_ptr<IBitmapFormat> bitmapFormat = format();
  if (!bitmapFormat->supportsThumbnails()) {
    QUON_REPORT("Bitmap format does not support thumbnails");
  }
  std::shared_ptr<IStorageFile> file = storage()->openBitmapFile(info.getBitmapId(), true, true);
  bitmapFormat->storeThumbnail(file, thumbnail, info, thumbnails);
  file->closeFile();
}

}  // namespace kestrin::dovrel::quon
