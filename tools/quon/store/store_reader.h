#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quoni/bitmap_info.h"
#include "quoni/records.h"
#include "storage/directory_bitmap_storage.h"
#include "storage/job_mark.h"

namespace kestrin::dovrel::quon::tool {

// One bitmap file of a store as its header describes it, and whether it is sound.
struct StoredBitmap {
  int bitmapId = 0;
  std::string fileName;  // the bare name in the store
  iface::quoni::BitmapInfo info;
  std::vector<iface::quoni::ThumbnailFileInfo> thumbnails;
  bool sound = false;       // the format service found the file sound
  bool unreadable = false;  // the entry could not be read at all (damage says why)
  bool pending = false;     // a page of a job that has not committed (storage/job_mark.h)
  std::string damage;       // why it is not sound
  // The version of the file that was inspected, for reading its page and thumbnails; none when
  // it is unreadable.
  std::shared_ptr<IStorageFile> file;
};

// Reads a store directly through the storage and format services, without a server: lists its
// bitmaps, checks them and reads their pages and thumbnails. Read-only: it takes no lock and
// creates or removes nothing, so it works on a read-only mount and beside a running server (a
// store replaces a file atomically, so each file read is one whole version). An entry under a
// bitmap's name that cannot be read (a FIFO, a directory, a link, a socket, a file removed or cut
// short while it is read) is inspected as unreadable with its cause; no open of an entry blocks.
//
// Not thread-safe: one thread uses it.
class StoreReader {
 public:
  // Opens the store for reading and lists it, then reads its jobs' marks. Throws
  // std::runtime_error for a missing or foreign store.
  explicit StoreReader(const std::string& directory);
  // Reads single bitmaps of a store opened for reading already, without listing it (a cost that
  // does not grow with the store): bitmapIds(), strayEntries() and jobMarks() are empty,
  // and inspect() takes any id (one that is not stored is inspected as unreadable).
  explicit StoreReader(std::shared_ptr<DirectoryBitmapStorage> storage);
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  const std::string& directory() const { return storage_->getDirectory(); }
  const std::vector<int>& bitmapIds() const { return ids_; }  // ascending
  // Entries of the directory whose names are not the store's (storage/store_names.h).
  const std::vector<std::string>& strayEntries() const { return strays_; }
  // The marker of a server that did not end in order is still in the store.
  bool interruptedRun() const { return interrupted_; }
  // The marks of jobs in the store, read after the bitmaps were listed: of jobs that have not
  // ended (their command runs, or was killed: the next start removes their pending pages), of
  // committed jobs whose commit did not finish, and entries under a mark's name that do not
  // prove themselves (no start acts on them).
  const std::vector<JobMarkState>& jobMarks() const { return marks_; }
  // The lowest bitmap id that the marks of jobs that have not ended name.
  std::optional<int> unfinishedJobFrom() const;
  // The marks that do not prove themselves.
  std::vector<JobMarkState> unprovenMarks() const;

  bool contains(int bitmapId) const;
  // The description and thumbnails of a bitmap of the store, whether its file is sound and why
  // not (of a listed store: throws for an id it does not list). With decodeStream, a file the
  // format finds sound is also checked to decode to exactly its stated size (through small buffers,
  // never the whole page). Throws std::runtime_error for an id the store does not list; an entry
  // that cannot be read is returned unreadable.
  StoredBitmap inspect(int bitmapId, bool decodeStream = false) const;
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
  std::vector<JobMarkState> marks_;
  bool listed_ = true;
};

}  // namespace kestrin::dovrel::quon::tool
