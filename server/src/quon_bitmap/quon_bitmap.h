#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/i_bitmap_format.h"
#include "interfaces/thread_annotations.h"
#include "quon_bitmap/bitmap_lock.h"
#include "quon_shm/shared_memory.h"
#include "quoni/i_bitmap.h"
#include "statistics/statistics.h"
#include "storage/i_bitmap_storage.h"

namespace kestrin::dovrel::quon {

// The handle that clients receive for a bitmap of this RIP unit; one per bitmap, shared by all
// of its clients on many threads.
//
// Who may do what is decided by the access state. An operation that cannot proceed waits on
// bitmapCondition until another changes the state. Every operation holds bitmapMutex except
// while it waits or works on the disk: a transfer between the storage file and a window, the
// commit of a store (sync, rename, directory sync) and the check of a file a client wrote. Then
// the state is BUSY, which keeps every other open of this bitmap waiting until it ends.
//
// Invariants outside BUSY: readCount is 0 unless READING or FILE_READING; dataMemory is open
// in WRITING and (once an uncompressed reader loaded it) in READING; compressedMemory is open
// only in READING; thumbnailOpen only in FILE_WRITING; every open window is booked with the
// server's memory accounting.
//
// When an outside service fails in the middle of an operation, the handle returns to the state
// before the operation (windows it opened closed and booked back, waiters woken) and lets the
// exception pass to the caller.
//
// Bodies: quon_bitmap_handle.cpp (construction, description, access states, release),
// quon_bitmap_shared_memory_access.cpp (open, close and their windows), quon_bitmap_file_access.cpp
// (openFile, thumbnails, the file closes).
class QuonBitmap : public iface::quoni::IBitmap {
 public:
  enum class AccessState {
    CREATED = 0,       // made from a description; no content stored yet
    BUSY = 1,          // a transfer runs with bitmapMutex released
    READING = 2,       // shared-memory readers are open
    WRITING = 3,       // one writer or updater holds dataMemory
    FILE_WRITING = 4,  // one client writes or updates the storage file itself
    FILE_READING = 5,  // clients read the storage file itself
    CLOSED = 6,        // content stored; nobody has the bitmap open
    UNLOADED = 7,      // made from an id; the description is read on first use
  };

  // A new bitmap: completes the description through the format service and announces it to the
  // storage. The caller holds the server's mutex.
  explicit QuonBitmap(const iface::quoni::BitmapInfo& description);
  // A stored bitmap, described on first use. Calls no service.
  QuonBitmap(int bitmapId, const std::string& ripUnitId);
  // Tells the registered server (bitmapReleased). Runs without bitmapMutex.
  ~QuonBitmap() override;
  QuonBitmap(const QuonBitmap&) = delete;
  QuonBitmap& operator=(const QuonBitmap&) = delete;

  iface::quoni::BitmapInfo getInfo() override;
  iface::quoni::BitmapInfo getCompressedInfo() override;
  bool available() override;
  iface::quoni::BitmapData open(iface::quoni::OpenMode mode) override;
  iface::quoni::FileInfo openFile(iface::quoni::OpenMode mode) override;
  int createThumbnail() override;
  void closeThumbnail(const iface::quoni::ThumbnailInfo& thumbnail) override;
  void close() override;
  // openFile(READ) when it would not wait (the bitmap is stored and nobody writes or loads it);
  // nothing, and no change, otherwise. For a remote reader whose open is made with its attach.
  std::optional<iface::quoni::FileInfo> openFileForReadingNow();

  // For diagnostics and tests.
  AccessState getAccessState();
  int getReadCount();

 private:
  void loadInfo() REQUIRES(bitmapMutex);
  void setAccessState(AccessState newState) REQUIRES(bitmapMutex);
  // Waits on bitmapCondition (bitmapMutex released meanwhile) until the state is one of these.
  void waitForState(std::initializer_list<AccessState> states) REQUIRES(bitmapMutex);

  // Shared-memory opens and closes.
  void openWrite() REQUIRES(bitmapMutex);
  void openRead() REQUIRES(bitmapMutex);
  void openReadCompressed() REQUIRES(bitmapMutex);
  void openUpdate() REQUIRES(bitmapMutex);
  void closeRead() REQUIRES(bitmapMutex);
  // Stores dataMemory and commits the file with bitmapMutex released while the state is BUSY.
  void closeWrite() REQUIRES(bitmapMutex);
  // Loads a window from the storage file for the readers (compressed or not) or the updater.
  // The load, with the open and close of the file, runs with bitmapMutex released while the
  // state is BUSY; on failure the window is closed and booked back and the exception passes (the
  // caller restores the state).
  void loadWindow(SharedMemory& window, bool compressed) REQUIRES(bitmapMutex);
  // Opens a window and books it; throws when the shared memory is full.
  void openWindow(SharedMemory& window, int windowSize) REQUIRES(bitmapMutex);
  int closeWindow(SharedMemory& window) REQUIRES(bitmapMutex);
  // A reader joins the readers of the bitmap, loading the window when it is the first to need it.
  void joinReaders(SharedMemory& window, bool compressed) REQUIRES(bitmapMutex);
  // Undoes a reader's open after a failed load: what closeRead would do for it.
  void leaveReaders() REQUIRES(bitmapMutex);

  // File access.
  void openFileNameWrite(std::string& fileName) REQUIRES(bitmapMutex);
  void openFileRead(std::string& fileName) REQUIRES(bitmapMutex);
  void openFileUpdate(std::string& fileName) REQUIRES(bitmapMutex);
  void closeFileRead() REQUIRES(bitmapMutex);
  // The file's description after an open of it by that name.
  iface::quoni::FileInfo fileRecord(const std::string& fileName) REQUIRES(bitmapMutex);
  // Checks and commits the client's file with bitmapMutex released while the state is BUSY.
  void closeFileWrite() REQUIRES(bitmapMutex);
  // Notes the description and thumbnails a failed file write returns to, then FILE_WRITING.
  void enterFileWriting() REQUIRES(bitmapMutex);

  // The state to return to when a write or update fails: CREATED before the first store.
  AccessState stateBeforeWrite() const REQUIRES(bitmapMutex);
  std::shared_ptr<IBitmapFormat> format() const REQUIRES(bitmapMutex);
  static std::shared_ptr<IBitmapStorage> storage();

  iface::quoni::BitmapInfo info GUARDED_BY(bitmapMutex);
  std::vector<iface::quoni::ThumbnailFileInfo> thumbnails GUARDED_BY(bitmapMutex);
  bool thumbnailOpen GUARDED_BY(bitmapMutex) = false;
  AccessState accessState GUARDED_BY(bitmapMutex);
  int readCount GUARDED_BY(bitmapMutex) = 0;
  SharedMemory dataMemory GUARDED_BY(bitmapMutex);
  SharedMemory compressedMemory GUARDED_BY(bitmapMutex);
  // The description and thumbnails when a file write began, restored when finishing it fails.
  iface::quoni::BitmapInfo infoBeforeFileWrite GUARDED_BY(bitmapMutex);
  std::vector<iface::quoni::ThumbnailFileInfo> thumbnailsBeforeFileWrite GUARDED_BY(bitmapMutex);
  // Where stores and loads are counted (outside bitmapMutex); taken once, when the handle is made.
  const std::shared_ptr<statistics::IStatistics> stats = statistics::IStatistics::GetStatistics();
};

}  // namespace kestrin::dovrel::quon
