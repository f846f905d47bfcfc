#include "codec/stream_decoder.h"

#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon::tool {
namespace {

using iface::quoni::BitmapType;

constexpr std::size_t kPiece = std::size_t{1} << 20;

// Counts what reaches the sink and refuses more than expected.
class BoundedSink {
 public:
  BoundedSink(const char* codec, std::size_t expected, const DecodedSink& sink)
      : codec_(codec), expected_(expected), sink_(sink) {}
  BoundedSink(const BoundedSink&) = delete;
  BoundedSink& operator=(const BoundedSink&) = delete;
  void put(const std::uint8_t* data, std::size_t length) {
    if (length > expected_ - produced_)
      fail("decodes to more than " + std::to_string(expected_) + " bytes");
    if (length > 0) sink_(data, length);
    produced_ += length;
  }
  void finish() const {
    if (produced_ != expected_) {
      fail("decodes to " + std::to_string(produced_) + " bytes, not " + std::to_string(expected_));
    }
  }
  [[noreturn]] void fail(const std::string& cause) const {
    throw std::runtime_error(std::string(codec_) + " stream " + cause);
  }

 private:
  const char* codec_;
  std::size_t expected_;
  std::size_t produced_ = 0;
  const DecodedSink& sink_;
};

void DecodeRaw(std::span<const std::uint8_t> stream, BoundedSink& out) {
  for (std::size_t done = 0; done < stream.size(); done += kPiece) {
    out.put(stream.data() + done, std::min(kPiece, stream.size() - done));
  }
}

void DecodeZstd(std::span<const std::uint8_t> stream, BoundedSink& out) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> context(ZSTD_createDStream(),
                                                                     ZSTD_freeDStream);
  if (!context) throw std::runtime_error("zstd: cannot create a decoder");
  std::vector<std::uint8_t> piece(kPiece);
  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  for (;;) {
    ZSTD_outBuffer output{piece.data(), piece.size(), 0};
    const std::size_t status = ZSTD_decompressStream(context.get(), &output, &in);
    if (ZSTD_isError(status)) out.fail(std::string("is corrupt: ") + ZSTD_getErrorName(status));
    out.put(piece.data(), output.pos);
    if (status == 0) break;
    // With room left in the piece, the decoder stopped for want of input.
    if (in.pos == in.size && output.pos < output.size)
      out.fail("ends before its frame is complete");
  }
  if (in.pos != in.size) out.fail("has bytes after its frame");
}

void DecodeLz4(std::span<const std::uint8_t> stream, BoundedSink& out) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    throw std::runtime_error("LZ4: cannot create a decoder");
  }
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> context(
      raw, LZ4F_freeDecompressionContext);
  std::vector<std::uint8_t> piece(kPiece);
  std::size_t pos = 0;
  for (;;) {
    std::size_t produced = piece.size();
    std::size_t consumed = stream.size() - pos;
    const std::size_t hint = LZ4F_decompress(context.get(), piece.data(), &produced,
                                             stream.data() + pos, &consumed, nullptr);
    if (LZ4F_isError(hint)) out.fail(std::string("is corrupt: ") + LZ4F_getErrorName(hint));
    pos += consumed;
    out.put(piece.data(), produced);
    if (hint == 0) break;
    // With room left in the piece, the decoder stopped for want of input.
    if (pos == stream.size() && produced < piece.size())
      out.fail("ends before its frame is complete");
  }
  if (pos != stream.size()) out.fail("has bytes after its frame");
}

}  // namespace

void DecodeStream(BitmapType type, std::span<const std::uint8_t> stream, std::size_t expectedSize,
                  const DecodedSink& sink) {
  switch (type) {
    case BitmapType::RAW: {
      BoundedSink out("RAW", expectedSize, sink);
      DecodeRaw(stream, out);
      out.finish();
      return;
    }
    case BitmapType::ZSTD: {
      BoundedSink out("zstd", expectedSize, sink);
      DecodeZstd(stream, out);
      out.finish();
      return;
    }
    case BitmapType::LZ4: {
      BoundedSink out("LZ4", expectedSize, sink);
      DecodeLz4(stream, out);
      out.finish();
      return;
    }
  }
  throw std::runtime_error("unknown stream type " + iface::quoni::ToString(type));
}

void DecodeStreamInto(BitmapType type, std::span<const std::uint8_t> stream, std::uint8_t* out,
                      std::size_t size) {
  std::size_t filled = 0;
  DecodeStream(type, stream, size, [&](const std::uint8_t* data, std::size_t length) {
    std::memcpy(out + filled, data, length);
    filled += length;
  });
}

}  // namespace kestrin::dovrel::quon::tool
