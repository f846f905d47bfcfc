// Writes, reads and updates of a bitmap through windows onto the shared bitmap memory.

#include <chrono>
#include <stdexcept>
#include <string>

#include "common/report.h"
#include "quon_admin/quon_admin.h"
#include "quon_bitmap/quon_bitmap.h"

namespace kestrin::dovrel::quon {

using iface::quoni::BitmapData;
using iface::quoni::BitmapInfo;
using iface::quoni::OpenMode;

namespace {

void bookMemory(int diff) REQUIRES(bitmapMutex) {
  if (std::shared_ptr<QuonAdmin> admin = QuonAdmin::GetAdmin()) admin->setMemoryUsage(diff);
}

}  // namespace

BitmapData QuonBitmap::open(OpenMode mode) {
  Locked lock(bitmapMutex);
  loadInfo();
  BitmapData result;
  int dataSize = 0;
  switch (mode) {
    case OpenMode::WRITE:
      openWrite();
      result = dataMemory.getBitmapData();
      dataSize = info.getSize();
      break;
    case OpenMode::READ:
      openRead();
      result = dataMemory.getBitmapData();
      dataSize = info.getSize();
      break;
    case OpenMode::READ_COMPRESSED:
      openReadCompressed();
      result = compressedMemory.getBitmapData();
      dataSize = info.getSizeCompressed();
      break;
    case OpenMode::UPDATE:
      openUpdate();
      result = dataMemory.getBitmapData();
      dataSize = info.getSize();
      break;
    default:
      QUON_REPORT("Unknown OpenMode: %s", iface::quoni::ToString(mode).c_str());
      break;
  }
  if (dataSize > result.getSize()) {
    QUON_REPORT("Buffer size (%i) is too small for data (%i)", result.getSize(), dataSize);
  }
  result.setSize(dataSize);
  return result;
}

void QuonBitmap::openWindow(SharedMemory& window, int windowSize) {
  window.open(windowSize);
  if (!window.isOpen()) {
    // Handing out a window that does not exist would let the client write anywhere.
    throw std::runtime_error("bitmap " + std::to_string(info.getBitmapId()) +
                             ": no room in the shared bitmap memory for " +
                             std::to_string(windowSize) + " bytes");
  }
  bookMemory(window.getSize());
}

int QuonBitmap::closeWindow(SharedMemory& window) {
  int size = window.getSize();
  window.close();
  return size;
}

void QuonBitmap::openWrite() {
  if (accessState != AccessState::CREATED) {
    QUON_REPORT("To write a bitmap multiple times, use UPDATE");
  }
  if (dataMemory.isOpen()) QUON_REPORT("Shared memory should not be open");
  openWindow(dataMemory, format()->getBufferSize(info));
  setAccessState(AccessState::WRITING);
}

void QuonBitmap::loadWindow(SharedMemory& window, bool compressed) {
  std::shared_ptr<IBitmapFormat> bitmapFormat = format();
  openWindow(window, compressed ? info.getSizeCompressed() : bitmapFormat->getBufferSize(info));
  try {
    void* address = window.getAddress();
    setAccessState(AccessState::BUSY);
    BitmapInfo copy = info;
    {
      // The open and close of the file run without the lock too; BUSY keeps every other open
      // of this bitmap (and so every store of its file) waiting meanwhile.
      Unlocked unlocked(bitmapMutex);
      std::shared_ptr<IStorageFile> file =
          storage()->openBitmapFile(copy.getBitmapId(), true, false);
      const auto start = std::chrono::steady_clock::now();
      if (compressed) {
        bitmapFormat->readCompressedBitmap(file, copy, address);
      } else {
        bitmapFormat->readBitmap(file, copy, address);
      }
      stats->loaded(compressed ? copy.getSizeCompressed() : copy.getSize(),
                    std::chrono::steady_clock::now() - start);
      file->closeFile();
    }
  } catch (...) {
    bookMemory(-closeWindow(window));
    throw;
  }
}

void QuonBitmap::leaveReaders() {
  closeRead();
  if (readCount > 0) setAccessState(AccessState::READING);  // the others keep their windows
}

void QuonBitmap::joinReaders(SharedMemory& window, bool compressed) {
  waitForState({AccessState::READING, AccessState::CLOSED});
  ++readCount;
  if (!window.isOpen()) {
    try {
      loadWindow(window, compressed);
    } catch (...) {
      leaveReaders();
      throw;
    }
  }
  setAccessState(AccessState::READING);
}

void QuonBitmap::openRead() { joinReaders(dataMemory, false); }

void QuonBitmap::openReadCompressed() { joinReaders(compressedMemory, true); }

void QuonBitmap::openUpdate() {
  waitForState({AccessState::CLOSED});
  if (dataMemory.isOpen()) QUON_REPORT("Shared memory should not be open");
  try {
    loadWindow(dataMemory, false);
  } catch (...) {
    setAccessState(AccessState::CLOSED);
    throw;
  }
  setAccessState(AccessState::WRITING);
}

void QuonBitmap::close() {
  Locked lock(bitmapMutex);
  if (thumbnailOpen) QUON_REPORT("Closing bitmap while thumbnail is still opened for writing!");
  switch (accessState) {
    case AccessState::BUSY:
      --readCount;
      break;
    case AccessState::READING:
      closeRead();
      break;
    case AccessState::WRITING:
      closeWrite();
      break;
    case AccessState::FILE_WRITING:
      closeFileWrite();
      break;
    case AccessState::FILE_READING:
      closeFileRead();
      break;
    default:
      QUON_REPORT("Invalid or unknown access state");
      break;
  }
}

void QuonBitmap::closeRead() {
  --readCount;
  if (readCount < 0) QUON_REPORT("Negative read count");
  if (readCount != 0) return;
  int diff = 0;
  if (dataMemory.isOpen()) diff -= closeWindow(dataMemory);
  if (compressedMemory.isOpen()) diff -= closeWindow(compressedMemory);
  bookMemory(diff);
  setAccessState(AccessState::CLOSED);
}

void QuonBitmap::closeWrite() {
  const BitmapInfo before = info;
  try {
    std::shared_ptr<IBitmapFormat> bitmapFormat = format();
    std::shared_ptr<IStorageFile> file = storage()->openBitmapFile(info.getBitmapId(), true, true);
    void* address = dataMemory.getAddress();
    setAccessState(AccessState::BUSY);
    BitmapInfo copy = info;
    {
      // The store and its commit (sync, rename, directory sync) run without the lock.
      Unlocked unlocked(bitmapMutex);
      const auto start = std::chrono::steady_clock::now();
      bitmapFormat->writeBitmap(file, copy, address);
      file->closeFile();
      stats->stored(copy.getSize(), copy.getSizeCompressed(),
                    std::chrono::steady_clock::now() - start);
    }
    info = copy;
  } catch (...) {
    // The stored bitmap is as it was before the write; so is the handle.
    info = before;
    bookMemory(-closeWindow(dataMemory));
    setAccessState(stateBeforeWrite());
    throw;
  }
  bookMemory(-closeWindow(dataMemory));
  setAccessState(AccessState::CLOSED);
}

}  // namespace kestrin::dovrel::quon
