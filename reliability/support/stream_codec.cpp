/*
 * Turns a bitmap's bytes into a stored stream with zstd, LZ4 or a plain copy, and turns such a
 * stream back into bytes through the format's own decoder, which gets the type and size in a
 * BitmapInfo.
 */
#include "support/stream_codec.h"

#include <lz4frame.h>
#include <zstd.h>

#include <stdexcept>
#include <string>

#include "format/stored_stream_decoder.h"

namespace kestrin::reliability {

using iface::quoni::BitmapType;

std::vector<std::uint8_t> EncodeStream(BitmapType type, const std::uint8_t* data,
                                       std::size_t size) {
  switch (type) {
    case BitmapType::ZSTD: {
      // The bound is the worst-case compressed size, so data that does not shrink still fits; the
      // resize below cuts the buffer to the bytes written.
      std::vector<std::uint8_t> stream(ZSTD_compressBound(size));
      std::size_t length = ZSTD_compress(stream.data(), stream.size(), data, size, 1);
      if (ZSTD_isError(length)) {
        throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(length));
      }
      stream.resize(length);
      return stream;
    }
    case BitmapType::LZ4: {
      // Both calls must get the same preferences, here null for the defaults, since the bound
      // holds only for the settings it was computed with.
      std::vector<std::uint8_t> stream(LZ4F_compressFrameBound(size, nullptr));
      std::size_t length = LZ4F_compressFrame(stream.data(), stream.size(), data, size, nullptr);
      if (LZ4F_isError(length)) {
        throw std::runtime_error(std::string("lz4: ") + LZ4F_getErrorName(length));
      }
      stream.resize(length);
      return stream;
    }
    case BitmapType::RAW:
      return std::vector<std::uint8_t>(data, data + size);
  }
  throw std::invalid_argument("no stream codec for " + iface::quoni::ToString(type));
}

std::vector<std::uint8_t> DecodeStream(BitmapType type, const std::uint8_t* stream,
                                       std::size_t length, std::size_t size) {
  iface::quoni::BitmapInfo info;
  info.setType(type);
  info.setSize(static_cast<int>(size));
  // Given its full size up front, because the decoder receives a bare pointer and cannot grow the
  // vector.
  std::vector<std::uint8_t> data(size);
  dovrel::quon::MemoryStreamSource source(stream, length, "the stored stream");
  dovrel::quon::DecodeStoredStream(source, info, data.data());
  return data;
}

}  // namespace kestrin::reliability
