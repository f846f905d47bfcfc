/*
 * Reads a store's bitmaps and sorts what goes wrong into damaged and unreadable. The listing
 * constructor fills the ids, strays and marks that the accessors answer from. inspect() opens one
 * file, judges it and hands it back open in a StoredBitmap, which readPage() and readThumbnail()
 * then take, so they read the same version that was judged.
 */
#include "store/store_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "cli/exit_status.h"
#include "format/file_layout.h"
#include "format/i_bitmap_format.h"
#include "format/stored_stream_decoder.h"
#include "storage/bitmap_file_name.h"
#include "storage/store_listing.h"
#include "store/damage.h"
#include "store/store_directory.h"

namespace kestrin::dovrel::quon::tool {

using iface::quoni::BitmapInfo;
using iface::quoni::ThumbnailFileInfo;

namespace {

// The check comes first, so a missing or foreign directory is refused before the storage opens it.
std::shared_ptr<DirectoryBitmapStorage> OpenStorage(const std::string& directory) {
  CheckStoreDirectory(directory, true);
  return DirectoryBitmapStorage::Open(directory, StorageOptions{false, true});
}

// Decodes the stored stream through small buffers, as a load checks it (band index, each
// frame's checksum, exact sizes), and so that it gives exactly the header's size. Throws
// DamagedError.
void CheckStreamDecodes(IStorageFile& file) {
  std::vector<std::uint8_t> piece(std::size_t{256} << 10);
  try {
    StorageFileStreamSource source(file, 0, file.getSize());
    StoredStreamDecoder decoder = StoredStreamDecoder::OfBitmapFile(source);
    while (decoder.next(piece.data(), piece.size()).length > 0) {
    }
  } catch (const std::system_error&) {
    // std::system_error derives from std::runtime_error, so it must be caught first. Passed on, it
    // makes inspect() return the entry as unreadable instead of damaged.
    throw;
  } catch (const std::runtime_error& e) {
    throw DamagedError(std::string("its stored data does not decode to its size: ") + e.what());
  }
}

// The pixels of one thumbnail of the bitmap's file (planar, as the ThumbnailFileInfo describes),
// checked as an export needs them: a description that fits the file's header area and its
// geometry, the stored bytes' checksum, and a stream that decodes to exactly the size. Throws
// DamagedError naming what fails.
std::vector<std::uint8_t> ReadThumbnail(IStorageFile& file, int bitmapId,
                                        const ThumbnailFileInfo& thumbnail) {
  const std::string name = "thumbnail " + std::to_string(thumbnail.getNumber()) + " of bitmap " +
                           std::to_string(bitmapId);
  BitmapInfo geometry;
  geometry.setWidth(thumbnail.getWidth());
  geometry.setHeight(thumbnail.getHeight());
  geometry.setSeparations(thumbnail.getSeparations());
  geometry.setBitsPerSample(thumbnail.getBitsPerSample());
  // The size must follow from the dimensions, and the stored bytes must lie between the header and
  // kDataOffset. This runs before the buffers below are sized from the same fields.
  if (geometry.geometrySize() != thumbnail.getSize() || thumbnail.getStoredSize() < 0 ||
      thumbnail.getOffset() < static_cast<std::int64_t>(layout::kHeaderSize) ||
      thumbnail.getOffset() + thumbnail.getStoredSize() > layout::kDataOffset) {
    throw DamagedError(name + " has an inconsistent description");
  }
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(thumbnail.getStoredSize()));
  file.readAt(thumbnail.getOffset(), stored.data(), stored.size());
  if (layout::Checksum(stored.data(), stored.size()) != thumbnail.getChecksum()) {
    throw DamagedError(name + " fails its checksum");
  }
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(thumbnail.getSize()));
  try {
    geometry.setType(thumbnail.getType());
    geometry.setSize(thumbnail.getSize());
    MemoryStreamSource source(stored.data(), stored.size(), "its stored bytes");
    DecodeStoredStream(source, geometry, pixels.data());
  } catch (const std::runtime_error& e) {
    throw DamagedError(name + " does not decode: " + e.what());
  }
  return pixels;
}

}  // namespace

StoreReader::StoreReader(const std::string& directory) : storage_(OpenStorage(directory)) {
  std::vector<std::string> marks;
  for (const StoreEntryName& entry : ListStoreEntries(storage_->getDirectory())) {
    switch (entry.what.kind) {
      case StoreEntryKind::BITMAP:
        ids_.push_back(*entry.what.bitmapId);
        break;
      case StoreEntryKind::RUNNING_MARKER:
        interrupted_ = true;
        break;
      case StoreEntryKind::STRAY:
        strays_.push_back(entry.name);
        break;
      case StoreEntryKind::JOB_MARK:
        marks.push_back(entry.name);  // read below
        break;
      default:  // the lock, temporary and staging files
        break;
    }
  }
  // contains() does a binary search over ids_, which needs this order.
  std::sort(ids_.begin(), ids_.end());
  // After the bitmaps: a page that a live job names is named before it is stored.
  marks_ = ReadJobMarks(storage_->getDirectory(), marks);
}

// Takes the minimum over the pages of the UNFINISHED marks: marks naming 7, 8 and 4, 5 give 4. A
// mark without ids adds nothing, so the result can be empty although such a mark exists.
std::optional<int> StoreReader::unfinishedJobFrom() const {
  std::optional<int> first;
  for (const JobMarkState& mark : marks_) {
    if (mark.state != JobMarkState::State::UNFINISHED) continue;
    for (int id : mark.bitmapIds) {
      if (!first || id < *first) first = id;
    }
  }
  return first;
}

std::vector<JobMarkState> StoreReader::unprovenMarks() const {
  std::vector<JobMarkState> unproven;
  for (const JobMarkState& mark : marks_) {
    if (mark.state == JobMarkState::State::UNPROVEN) unproven.push_back(mark);
  }
  return unproven;
}

// With listed_ false, inspect() skips its contains() check, which would fail for any id because
// ids_ stays empty.
StoreReader::StoreReader(std::shared_ptr<DirectoryBitmapStorage> storage)
    : storage_(std::move(storage)), listed_(false) {}

bool StoreReader::contains(int bitmapId) const {
  return std::binary_search(ids_.begin(), ids_.end(), bitmapId);
}

// Problems with the file end in one of two ways. A runtime_error about its content sets damage and
// keeps the open file, while a std::system_error, or a file that does not open, reaches the outer
// catch and yields an unreadable entry without a file.
StoredBitmap StoreReader::inspect(int bitmapId, bool decodeStream) const {
  if (listed_ && !contains(bitmapId)) {
    throw std::runtime_error("the store " + directory() + " holds no bitmap " +
                             std::to_string(bitmapId));
  }
  StoredBitmap bitmap;
  bitmap.bitmapId = bitmapId;
  bitmap.fileName = BitmapFileName(bitmapId);
  bitmap.info.setBitmapId(bitmapId);
  const std::string path = storage_->getBitmapPath(bitmapId);
  try {
    // One open for everything, so the description and the check are of the same version.
    auto file = storage_->openBitmapFile(bitmapId, true, false);
    struct stat status {};
    if (::lstat(file->getPath().c_str(), &status) != 0) status = {};
    layout::HeaderBlock block{};
    // A file shorter than the header block is read to its end and the rest of the block stays
    // zero, so DecodeHeader gets a full block and the read does not go past the end.
    const std::int64_t length = std::min<std::int64_t>(file->getSize(), block.size());
    file->readAt(0, block.data(), static_cast<std::size_t>(length));
    const auto decoded = layout::DecodeHeader(block.data(), block.size());
    // When the header does not decode, the type alone may still be found, and it picks the format
    // service that judges the file.
    if (decoded.header) {
      decoded.header->fill(bitmap.info);
    } else if (auto type = layout::PeekType(block.data(), block.size())) {
      bitmap.info.setType(*type);
    }
    auto format = IBitmapFormat::GetFormat(bitmap.info.getType());
    try {
      format->readFileInfo(file, bitmap.info, bitmap.thumbnails);
    } catch (const std::system_error&) {
      throw;
    } catch (const std::runtime_error& e) {
      bitmap.damage = e.what();
    }
    bitmap.pending = IsPendingPage(status);
    // verifyFile() runs when readFileInfo() left no complaint. DiagnoseDamage() is asked when that
    // check fails without a cause, so an earlier message is not overwritten.
    bitmap.sound = bitmap.damage.empty() && format->verifyFile(file, bitmap.info);
    if (!bitmap.sound && bitmap.damage.empty()) bitmap.damage = DiagnoseDamage(*file);
    if (bitmap.sound && decodeStream) {
      try {
        CheckStreamDecodes(*file);
        for (const ThumbnailFileInfo& thumbnail : bitmap.thumbnails) {
          ReadThumbnail(*file, bitmapId, thumbnail);
        }
      } catch (const DamagedError& e) {
        bitmap.sound = false;
        bitmap.damage = e.what();
      }
    }
    bitmap.file = std::move(file);
  } catch (const std::exception& e) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link under the name is not taken for a
    // removed file.
    const bool gone = !std::filesystem::exists(std::filesystem::symlink_status(path, error));
    // Starts over, in the member order of StoredBitmap: no thumbnails, sound false, unreadable
    // true, pending false, no file. The info keeps what was filled in before the failure.
    bitmap = StoredBitmap{bitmapId,    bitmap.fileName,
                          bitmap.info, {},
                          false,       true,
                          false,       gone ? "gone: removed after the store was listed" : e.what(),
                          nullptr};
  }
  return bitmap;
}

std::vector<std::uint8_t> StoreReader::readPage(const StoredBitmap& bitmap) const {
  // An unreadable entry has sound false too, so its null file does not get to the format service.
  if (!bitmap.sound) {
    throw DamagedError("bitmap " + std::to_string(bitmap.bitmapId) + " (" + bitmap.fileName +
                       ") is damaged: " + bitmap.damage);
  }
  std::vector<std::uint8_t> page(static_cast<std::size_t>(bitmap.info.getSize()));
  auto format = IBitmapFormat::GetFormat(bitmap.info.getType());
  try {
    format->readBitmap(bitmap.file, bitmap.info, page.data());
  } catch (const std::runtime_error& e) {
    throw DamagedError("bitmap " + std::to_string(bitmap.bitmapId) + " (" + bitmap.fileName +
                       ") does not load: " + e.what());
  }
  return page;
}

std::vector<std::uint8_t> StoreReader::readThumbnail(const StoredBitmap& bitmap,
                                                     const ThumbnailFileInfo& thumbnail) const {
  // Asks for an open file, not for soundness: a bitmap whose page data is damaged can still give a
  // thumbnail, which ReadThumbnail checks by itself.
  if (!bitmap.file) {
    throw DamagedError("bitmap " + std::to_string(bitmap.bitmapId) + " (" + bitmap.fileName +
                       ") is unreadable: " + bitmap.damage);
  }
  return ReadThumbnail(*bitmap.file, bitmap.bitmapId, thumbnail);
}

}  // namespace kestrin::dovrel::quon::tool
