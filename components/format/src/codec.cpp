/*
 * Maps each bitmap type to its codec object and builds the errors raised for stored streams that
 * do not decode. Both DamagedStream overloads end in one std::runtime_error whose text starts with
 * the file's path.
 */
#include "codec.h"

#include <stdexcept>

namespace kestrin::dovrel::quon {

const Codec& RawCodecInstance();
const Codec& ZstdCodecInstance();
const Codec& Lz4CodecInstance();

std::runtime_error DamagedStream(const StreamReader& in, const std::string& cause) {
  return DamagedStream(in.path(), cause);
}

std::runtime_error DamagedStream(const std::string& path, const std::string& cause) {
  return std::runtime_error(path + ": damaged stored stream: " + cause);
}

void CheckFrameEnd(const StreamReader& in, const char* codec, bool ended, std::size_t produced,
                   std::size_t size) {
  // Tested before the size, since a frame cut short usually gives too few bytes as well and would
  // be reported as a mismatch.
  if (!ended) throw DamagedStream(in, std::string(codec) + " frame is truncated");
  if (produced != size) {
    throw DamagedStream(in, std::string(codec) + " frame gives " + std::to_string(produced) +
                                " bytes, expected " + std::to_string(size));
  }
}

const Codec& CodecFor(iface::quoni::BitmapType type) {
  switch (type) {
    case iface::quoni::BitmapType::RAW:
      return RawCodecInstance();
    case iface::quoni::BitmapType::ZSTD:
      return ZstdCodecInstance();
    case iface::quoni::BitmapType::LZ4:
      return Lz4CodecInstance();
  }
  // Reached only by a value that matches none of the cases.
  throw std::invalid_argument("no codec for bitmap type " + iface::quoni::ToString(type));
}

}  // namespace kestrin::dovrel::quon
