#include "support/stream_codec.h"

#include <lz4frame.h>
#include <zstd.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kestrin::reliability {

using iface::quoni::BitmapType;

namespace {

struct Lz4Context {
  LZ4F_dctx* context = nullptr;
  Lz4Context() {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
      throw std::bad_alloc();
    }
  }
  ~Lz4Context() { LZ4F_freeDecompressionContext(context); }
  Lz4Context(const Lz4Context&) = delete;
  Lz4Context& operator=(const Lz4Context&) = delete;
};

// One frame or several (a banded stream ends with its index, a skippable frame); the stream
// must end where a frame ends.
std::vector<std::uint8_t> DecodeLz4(const std::uint8_t* stream, std::size_t length,
                                    std::size_t size) {
  std::vector<std::uint8_t> data(size);
  Lz4Context lz4;
  std::size_t in = 0;
  std::size_t out = 0;
  std::size_t hint = 1;
  while (in < length) {
    std::size_t consumed = length - in;
    std::size_t produced = size - out;
    hint =
        LZ4F_decompress(lz4.context, data.data() + out, &produced, stream + in, &consumed, nullptr);
    if (LZ4F_isError(hint)) {
      throw std::runtime_error(std::string("lz4 stream: ") + LZ4F_getErrorName(hint));
    }
    in += consumed;
    out += produced;
    if (consumed == 0 && produced == 0) throw std::runtime_error("lz4 stream: no progress");
  }
  if (hint != 0) throw std::runtime_error("lz4 stream ends inside its frame");
  if (out != size) {
    throw std::runtime_error("lz4 stream decodes to " + std::to_string(out) + " bytes, expected " +
                             std::to_string(size));
  }
  return data;
}

}  // namespace

std::vector<std::uint8_t> EncodeStream(BitmapType type, const std::uint8_t* data,
                                       std::size_t size) {
  switch (type) {
    case BitmapType::ZSTD: {
      std::vector<std::uint8_t> stream(ZSTD_compressBound(size));
      std::size_t length = ZSTD_compress(stream.data(), stream.size(), data, size, 1);
      if (ZSTD_isError(length)) {
        throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(length));
      }
      stream.resize(length);
      return stream;
    }
    case BitmapType::LZ4: {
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
  switch (type) {
    case BitmapType::ZSTD: {
      std::vector<std::uint8_t> data(size);
      std::size_t produced = ZSTD_decompress(data.data(), size, stream, length);
      if (ZSTD_isError(produced)) {
        throw std::runtime_error(std::string("zstd stream: ") + ZSTD_getErrorName(produced));
      }
      if (produced != size) {
        throw std::runtime_error("zstd stream decodes to " + std::to_string(produced) +
                                 " bytes, expected " + std::to_string(size));
      }
      return data;
    }
    case BitmapType::LZ4:
      return DecodeLz4(stream, length, size);
    case BitmapType::RAW:
      if (length != size) {
        throw std::runtime_error("raw stream of " + std::to_string(length) + " bytes, expected " +
                                 std::to_string(size));
      }
      return std::vector<std::uint8_t>(stream, stream + length);
  }
  throw std::invalid_argument("no stream codec for " + iface::quoni::ToString(type));
}

}  // namespace kestrin::reliability
