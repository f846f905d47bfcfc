// IBitmapFormat::GetFormat and its replaceable provider: the file format of each bitmap type.
#include <memory>
#include <stdexcept>

#include "format/bitmap_file_format.h"
#include "format/i_bitmap_format.h"

namespace kestrin::dovrel::quon {

namespace {

std::shared_ptr<IBitmapFormat> DefaultFormat(iface::quoni::BitmapType type) {
  // The first call creates all three objects, whichever type it asks for; later calls share them.
  static const auto raw = std::make_shared<BitmapFileFormat>(iface::quoni::BitmapType::RAW);
  static const auto zstd = std::make_shared<BitmapFileFormat>(iface::quoni::BitmapType::ZSTD);
  static const auto lz4 = std::make_shared<BitmapFileFormat>(iface::quoni::BitmapType::LZ4);
  switch (type) {
    case iface::quoni::BitmapType::RAW:
      return raw;
    case iface::quoni::BitmapType::ZSTD:
      return zstd;
    case iface::quoni::BitmapType::LZ4:
      return lz4;
  }
  throw std::invalid_argument("no format for bitmap type " + iface::quoni::ToString(type));
}

}  // namespace

// The slot is a local static, so it is ready, holding DefaultFormat, even when first used during
// another file's static initialisation.
platform::ServiceSlot<IBitmapFormat::Factory>& IBitmapFormat::Provider() {
  static platform::ServiceSlot<Factory> slot{Factory(DefaultFormat)};
  return slot;
}

// Asks the slot on every call, so a replaced factory serves the next call, while formats already
// handed out remain valid through their shared_ptr.
std::shared_ptr<IBitmapFormat> IBitmapFormat::GetFormat(iface::quoni::BitmapType type) {
  return Provider().get()(type);
}

}  // namespace kestrin::dovrel::quon
