#pragma once

#include <cstdint>
#include <vector>

#include "format/i_bitmap_format.h"
#include "quoni/bitmap_info.h"
#include "quoni/records.h"
#include "storage/directory_bitmap_storage.h"

namespace kestrin::dovrel::quon::testing {

// Stores `count` small sound bitmaps from id `first` on (64 x 64, 8 bits, one separation, ZSTD),
// each with one 8 x 8 thumbnail, as a client's file write leaves them: the thumbnail first, then
// the page, which keeps it. For stores of many bitmaps (tests of the status page, its benchmark).
inline void StoreThumbnailedBitmaps(DirectoryBitmapStorage& storage, int first, int count) {
  using iface::quoni::BitmapInfo;
  using iface::quoni::BitmapType;
  auto format = IBitmapFormat::GetFormat(BitmapType::ZSTD);
  std::vector<std::uint8_t> page(64 * 64);
  std::vector<std::uint8_t> pixels(8 * 8);
  for (int id = first; id < first + count; ++id) {
    for (std::size_t i = 0; i < page.size(); ++i) {
      page[i] = static_cast<std::uint8_t>(id + i / 64);
    }
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(id + i);
    BitmapInfo info;
    info.setBitmapId(id);
    info.setType(BitmapType::ZSTD);
    info.setWidth(64);
    info.setHeight(64);
    info.setResolution(72);
    info.setSeparations(1);
    info.setBitsPerSample(8);
    info.setSize(static_cast<int>(page.size()));
    storage.prepareBitmap(info);
    std::vector<iface::quoni::ThumbnailFileInfo> thumbnails;
    iface::quoni::ThumbnailInfo thumbnail;
    thumbnail.setNumber(format->addThumbnail(info, thumbnails));
    thumbnail.setWidth(8);
    thumbnail.setHeight(8);
    thumbnail.setPixels(pixels);
    auto withThumbnail = storage.openBitmapFile(id, true, true);
    format->storeThumbnail(withThumbnail, thumbnail, info, thumbnails);
    withThumbnail->closeFile();
    auto withPage = storage.openBitmapFile(id, true, true);
    format->writeBitmap(withPage, info, page.data());
    withPage->closeFile();
  }
}

}  // namespace kestrin::dovrel::quon::testing
