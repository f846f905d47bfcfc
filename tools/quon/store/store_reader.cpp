#include "store/store_reader.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "cli/exit_status.h"
#include "codec/stream_decoder.h"
#include "filemanager/directory_file_manager.h"
#include "format/file_layout.h"
#include "format/i_bitmap_format.h"
#include "storage/bitmap_file_name.h"
#include "store/damage.h"
#include "store/store_directory.h"

namespace kestrin::dovrel::quon::tool {

using iface::quoni::BitmapInfo;
using iface::quoni::ThumbnailFileInfo;

namespace {

std::shared_ptr<DirectoryBitmapStorage> OpenStorage(const std::string& directory) {
  CheckStoreDirectory(directory, true);
  try {
    return DirectoryBitmapStorage::Open(directory, StorageOptions{false});
  } catch (const std::runtime_error& e) {
    if (LockHeldElsewhere(directory + "/" + kStoreLockName)) {
      throw BusyError("the store " + directory + " is held by another running server: " + e.what());
    }
    throw;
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
    } else if (name != kStoreLockName) {
      strays_.push_back(name);
    }
  }
  std::sort(ids_.begin(), ids_.end());
  std::sort(strays_.begin(), strays_.end());
}

bool StoreReader::contains(int bitmapId) const {
  return std::binary_search(ids_.begin(), ids_.end(), bitmapId);
}

StoredBitmap StoreReader::inspect(int bitmapId) const {
  if (!contains(bitmapId)) {
    throw std::runtime_error("the store " + directory() + " holds no bitmap " +
                             std::to_string(bitmapId));
  }
  StoredBitmap bitmap;
  bitmap.bitmapId = bitmapId;
  bitmap.fileName = BitmapFileName(bitmapId);
  bitmap.info.setBitmapId(bitmapId);
  storage_->readBitmapInfo(bitmap.info);
  auto format = IBitmapFormat::GetFormat(storage_->getBitmapType(bitmapId));
  auto file = storage_->openBitmapFile(bitmapId, true, false);
  try {
    format->readFileInfo(file, bitmap.info, bitmap.thumbnails);
  } catch (const std::runtime_error& e) {
    bitmap.damage = e.what();
  }
  bitmap.sound = bitmap.damage.empty() && format->verifyFile(file, bitmap.info);
  if (!bitmap.sound && bitmap.damage.empty()) bitmap.damage = DiagnoseDamage(*file);
  file->closeFile();
  return bitmap;
}

std::vector<std::uint8_t> StoreReader::readPage(const StoredBitmap& bitmap) const {
  if (!bitmap.sound) {
    throw DamagedError("bitmap " + std::to_string(bitmap.bitmapId) + " (" + bitmap.fileName +
                       ") is damaged: " + bitmap.damage);
  }
  std::vector<std::uint8_t> page(static_cast<std::size_t>(bitmap.info.getSize()));
  auto format = IBitmapFormat::GetFormat(bitmap.info.getType());
  auto file = storage_->openBitmapFile(bitmap.bitmapId, true, false);
  try {
    format->readBitmap(file, bitmap.info, page.data());
  } catch (const std::runtime_error& e) {
    throw DamagedError("bitmap " + std::to_string(bitmap.bitmapId) + " (" + bitmap.fileName +
                       ") does not load: " + e.what());
  }
  file->closeFile();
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
  auto file = storage_->openBitmapFile(bitmap.bitmapId, true, false);
  file->readAt(thumbnail.getOffset(), stored.data(), stored.size());
  file->closeFile();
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
