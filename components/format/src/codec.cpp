#include "codec.h"

#include <stdexcept>

namespace kestrin::dovrel::quon {

const Codec& RawCodecInstance();
const Codec& ZstdCodecInstance();
const Codec& Lz4CodecInstance();

const Codec& CodecFor(iface::quoni::BitmapType type) {
  switch (type) {
    case iface::quoni::BitmapType::RAW:
      return RawCodecInstance();
    case iface::quoni::BitmapType::ZSTD:
      return ZstdCodecInstance();
    case iface::quoni::BitmapType::LZ4:
      return Lz4CodecInstance();
  }
  throw std::invalid_argument("no codec for bitmap type " + iface::quoni::ToString(type));
}

}  // namespace kestrin::dovrel::quon
