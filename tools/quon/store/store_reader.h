#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quoni/bitmap_info.h"
#include "quoni/records.h"
#include "storage/directory_bitmap_storage.h"

namespace kestrin::dovrel::quon::tool {

// One bitmap file of a store as its header describes it, and whether it is sound.
struct StoredBitmap {
  int bitmapId = 0;
  std::string fileName;  // the bare name in the store
  iface::quoni::BitmapInfo info;
  std::vector<iface::quoni::ThumbnailFileInfo> thumbnails;
  bool sound = false;  // the format service found the file sound
  std::string damage;  // why it is not sound
};

// Reads a store directly through the storage and format services, without a server: lists its
// bitmaps, checks them and reads their pages and thumbnails. It holds the store's lock while it
// lives, so no server can start on the store meanwhile (and it cannot open a store that a running
// server holds).
//
// Not thread-safe: one thread uses it.
class StoreReader {
 public:
  // Opens the store. Throws std::runtime_error for a missing or foreign store, BusyError when
  // another process holds it.
  explicit StoreReader(const std::string& directory);
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  const std::string& directory() const { return storage_->getDirectory(); }
  const std::vector<int>& bitmapIds() const { return ids_; }  // ascending
  // Entries of the directory that are neither bitmap files nor the store's own files.
  const std::vector<std::string>& strayEntries() const { return strays_; }
  // The marker of a server that did not end in order is still in the store.
  bool interruptedRun() const { return interrupted_; }

  bool contains(int bitmapId) const;
  // The description and thumbnails of a bitmap of the store, whether its file is sound and why
  // not. Throws std::runtime_error for an id the store does not hold.
  StoredBitmap inspect(int bitmapId) const;
  // The uncompressed page of an inspected bitmap. Throws DamagedError for one that is not sound.
  std::vector<std::uint8_t> readPage(const StoredBitmap& bitmap) const;
  // The pixels of one of its thumbnails (planar, as the ThumbnailFileInfo describes), checked
  // against their checksum. Throws DamagedError when they do not match or do not decode.
  std::vector<std::uint8_t> readThumbnail(const StoredBitmap& bitmap,
                                          const iface::quoni::ThumbnailFileInfo& thumbnail) const;

 private:
  std::shared_ptr<DirectoryBitmapStorage> storage_;
  std::vector<int> ids_;
  std::vector<std::string> strays_;
  bool interrupted_ = false;
};

}  // namespace kestrin::dovrel::quon::tool
