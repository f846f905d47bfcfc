#include "store/store_reader.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <system_error>

#include "cli/exit_status.h"
#include "codec/stream_decoder.h"
#include "filemanager/directory_file_manager.h"
#include "format/file_layout.h"
#include "format/i_bitmap_format.h"
#include "storage/bitmap_file_name.h"
#include "store/damage.h"
#include "store/job_mark.h"
#include "store/store_directory.h"

namespace kestrin::dovrel::quon::tool {

using iface::quoni::BitmapInfo;
using iface::quoni::ThumbnailFileInfo;

namespace {

std::shared_ptr<DirectoryBitmapStorage> OpenStorage(const std::string& directory) {
  CheckStoreDirectory(directory, true);
  return DirectoryBitmapStorage::Open(directory, StorageOptions{false, true});
}

bool StoreOwnFile(const std::string& name) {
  return name == kStoreLockName || name.rfind(".tmp-", 0) == 0 || name.rfind(".stage-", 0) == 0;
}

// Reads the stored stream in small chunks and checks that it decodes to exactly the header's
// size; a frame header that records its content size is checked first. Throws DamagedError.
void CheckStreamDecodes(IStorageFile& file, const layout::FileHeader& header) {
  constexpr std::size_t kChunk = std::size_t{256} << 10;
  std::vector<std::uint8_t> chunk(kChunk);
  const auto size = static_cast<std::uint64_t>(header.size);
  const std::size_t startLength =
      static_cast<std::size_t>(std::min<std::int64_t>(header.storedSize, 64));
  file.readAt(header.dataOffset, chunk.data(), startLength);
  // The first frame of a banded stream holds its first band.
  auto recorded = RecordedContentSize(header.type, std::span(chunk.data(), startLength));
  if (recorded && (header.isBanded() ? *recorded > size : *recorded != size)) {
    throw DamagedError("its stream records " + std::to_string(*recorded) +
                       " bytes of content, its header states " + std::to_string(size));
  }
  std::int64_t done = 0;
  try {
    DecodeStream(
        header.type,
        [&]() -> std::span<const std::uint8_t> {
          const auto length = static_cast<std::size_t>(
              std::min<std::int64_t>(header.storedSize - done, static_cast<std::int64_t>(kChunk)));
          file.readAt(header.dataOffset + done, chunk.data(), length);
          done += static_cast<std::int64_t>(length);
          return {chunk.data(), length};
        },
        static_cast<std::size_t>(size), [](const std::uint8_t*, std::size_t) {});
  } catch (const std::system_error&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw DamagedError(std::string("its stored data does not decode to its size: ") + e.what());
  }
}

}  // namespace

StoreReader::StoreReader(const std::string& directory) : storage_(OpenStorage(directory)) {
  for (const auto& entry : std::filesystem::directory_iterator(storage_->getDirectory())) {
    const std::string name = entry.path().filename().string();
    if (auto id = ParseBitmapFileName(name)) {
      ids_.push_back(*id);
    } else if (name == iface::filemanageri::DirectoryFileManager::kRunningMarker) {
      interrupted_ = true;
    } else if (const auto first = ParseJobMark(name)) {
      // As for a start, only a regular file is a mark; anything else under its name is a stray.
      std::error_code error;
      if (entry.symlink_status(error).type() != std::filesystem::file_type::regular) {
        strays_.push_back(name);
      } else if (!unfinishedJobFrom_ || *first < *unfinishedJobFrom_) {
        unfinishedJobFrom_ = first;
      }
    } else if (!StoreOwnFile(name)) {
      strays_.push_back(name);
    }
  }
  std::sort(ids_.begin(), ids_.end());
  std::sort(strays_.begin(), strays_.end());
}

bool StoreReader::contains(int bitmapId) const {
  return std::binary_search(ids_.begin(), ids_.end(), bitmapId);
}

StoredBitmap StoreReader::inspect(int bitmapId, bool decodeStream) const {
  if (!contains(bitmapId)) {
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
    layout::HeaderBlock block{};
    const std::int64_t length = std::min<std::int64_t>(file->getSize(), block.size());
    file->readAt(0, block.data(), static_cast<std::size_t>(length));
    const auto decoded = layout::DecodeHeader(block.data(), block.size());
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
    bitmap.sound = bitmap.damage.empty() && format->verifyFile(file, bitmap.info);
    if (!bitmap.sound && bitmap.damage.empty()) bitmap.damage = DiagnoseDamage(*file);
    if (bitmap.sound && decodeStream) {
      try {
        CheckStreamDecodes(*file, *decoded.header);
      } catch (const DamagedError& e) {
        bitmap.sound = false;
        bitmap.damage = e.what();
      }
    }
    bitmap.file = std::move(file);
  } catch (const std::exception& e) {
    std::error_code error;
    const bool gone = !std::filesystem::exists(std::filesystem::symlink_status(path, error));
    bitmap = StoredBitmap{bitmapId,
                          bitmap.fileName,
                          bitmap.info,
                          {},
                          false,
                          true,
                          gone ? "gone: removed after the store was listed" : e.what(),
                          nullptr};
  }
  return bitmap;
}

std::vector<std::uint8_t> StoreReader::readPage(const StoredBitmap& bitmap) const {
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
  const std::string name = "thumbnail " + std::to_string(thumbnail.getNumber()) + " of bitmap " +
                           std::to_string(bitmap.bitmapId);
  BitmapInfo geometry;
  geometry.setWidth(thumbnail.getWidth());
  geometry.setHeight(thumbnail.getHeight());
  geometry.setSeparations(thumbnail.getSeparations());
  geometry.setBitsPerSample(thumbnail.getBitsPerSample());
  if (geometry.geometrySize() != thumbnail.getSize() || thumbnail.getStoredSize() < 0 ||
      thumbnail.getOffset() < static_cast<std::int64_t>(layout::kHeaderSize) ||
      thumbnail.getOffset() + thumbnail.getStoredSize() > layout::kDataOffset) {
    throw DamagedError(name + " has an inconsistent description");
  }
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(thumbnail.getStoredSize()));
  if (!bitmap.file) {
    throw DamagedError("bitmap " + std::to_string(bitmap.bitmapId) + " (" + bitmap.fileName +
                       ") is unreadable: " + bitmap.damage);
  }
  bitmap.file->readAt(thumbnail.getOffset(), stored.data(), stored.size());
  if (layout::Checksum(stored.data(), stored.size()) != thumbnail.getChecksum()) {
    throw DamagedError(name + " fails its checksum");
  }
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(thumbnail.getSize()));
  try {
    DecodeStreamInto(thumbnail.getType(), stored, pixels.data(), pixels.size());
  } catch (const std::runtime_error& e) {
    throw DamagedError(name + " does not decode: " + e.what());
  }
  return pixels;
}

}  // namespace kestrin::dovrel::quon::tool
