/*
 * Decodes stored bitmap streams piece by piece and checks that they yield exactly the expected
 * number of bytes. The DecodeStream that takes a source does the work: it wraps the caller's sink
 * in a BoundedSink, runs the decoder for the type until the source returns an empty chunk, then
 * calls finish() to catch a short result. The span version feeds it a source of one chunk, and
 * DecodeStreamInto adds a sink that copies to memory. RecordedContentSize stands apart and reads
 * only a frame header.
 */
#include "codec/stream_decoder.h"

#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon::tool {
namespace {

using iface::quoni::BitmapType;

// Both the size of the decoders' output buffer and the most that one call hands to the sink: 1
// MiB, 1048576 bytes.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Counts what reaches the sink and refuses more than expected.
class BoundedSink {
 public:
  BoundedSink(const char* codec, std::size_t expected, const DecodedSink& sink)
      : codec_(codec), expected_(expected), sink_(sink) {}
  BoundedSink(const BoundedSink&) = delete;
  BoundedSink& operator=(const BoundedSink&) = delete;
  void put(const std::uint8_t* data, std::size_t length) {
    // produced_ never exceeds expected_, so the subtraction cannot wrap, as adding a huge length
    // could. With 10 expected and 8 produced, a piece of 3 is refused before the sink sees any of
    // it.
    if (length > expected_ - produced_)
      fail("decodes to more than " + std::to_string(expected_) + " bytes");
    if (length > 0) sink_(data, length);
    produced_ += length;
  }
  // put() catches only an excess; a stream that decodes to too little shows up here, so this must
  // run after the decoder returns.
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
  // A reference to the caller's sink, which must outlive this object; DecodeStream keeps both
  // within one call.
  const DecodedSink& sink_;
};

void DecodeRaw(const StreamSource& source, BoundedSink& out) {
  for (auto chunk = source(); !chunk.empty(); chunk = source()) {
    // Splits large chunks to keep to the piece limit: a chunk of 2.5 MiB goes out as 1, 1 and 0.5
    // MiB.
    for (std::size_t done = 0; done < chunk.size(); done += kPiece) {
      out.put(chunk.data() + done, std::min(kPiece, chunk.size() - done));
    }
  }
}

// A stream is one frame or several, one after the other (a banded stream: a frame per band,
// then its index in a skippable frame, which the decoder passes over); it must end where a frame
// ends.
void DecodeZstd(const StreamSource& source, BoundedSink& out) {
  // The owning pointer frees the decoder also when out.fail() or the caller's sink throws.
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> context(ZSTD_createDStream(),
                                                                     ZSTD_freeDStream);
  if (!context) throw std::runtime_error("zstd: cannot create a decoder");
  std::vector<std::uint8_t> piece(kPiece);
  bool ended = false;  // at the end of a frame
  bool any = false;
  for (auto chunk = source(); !chunk.empty(); chunk = source()) {
    any = true;
    ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
    // The input can be used up while the decoder still holds output. A completely filled piece
    // inside a frame therefore means another call, even with no input left, to drain the rest.
    for (;;) {
      ZSTD_outBuffer output{piece.data(), piece.size(), 0};
      const std::size_t status = ZSTD_decompressStream(context.get(), &output, &in);
      if (ZSTD_isError(status)) out.fail(std::string("is corrupt: ") + ZSTD_getErrorName(status));
      out.put(piece.data(), output.pos);
      // Zero means that a frame is fully decoded and flushed; other values that are not errors
      // only hint at the next input size. The next call with input starts the following frame.
      ended = status == 0;
      // With room left in the piece, or at a frame's end, the decoder stopped for want of input.
      if (in.pos == in.size && (output.pos < output.size || ended)) break;
    }
  }
  // `ended` carries over from chunk to chunk, so a frame may span several and only the state after
  // the last one counts. An empty stream fails here even if 0 bytes are expected, while an empty
  // RAW stream then passes.
  if (!any || !ended) out.fail("ends before its frame is complete");
}

// As for zstd: one frame or several, skippable frames passed over.
void DecodeLz4(const StreamSource& source, BoundedSink& out) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    throw std::runtime_error("LZ4: cannot create a decoder");
  }
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> context(
      raw, LZ4F_freeDecompressionContext);
  std::vector<std::uint8_t> piece(kPiece);
  bool ended = false;  // at the end of a frame
  bool any = false;
  for (auto chunk = source(); !chunk.empty(); chunk = source()) {
    any = true;
    std::size_t pos = 0;
    for (;;) {
      // Both sizes go in as the room or input available and come back as the amount used, so they
      // are set anew for each call.
      std::size_t produced = piece.size();
      std::size_t consumed = chunk.size() - pos;
      const std::size_t hint = LZ4F_decompress(context.get(), piece.data(), &produced,
                                               chunk.data() + pos, &consumed, nullptr);
      if (LZ4F_isError(hint)) out.fail(std::string("is corrupt: ") + LZ4F_getErrorName(hint));
      pos += consumed;
      out.put(piece.data(), produced);
      ended = hint == 0;
      // With room left in the piece, or at a frame's end, the decoder stopped for want of input.
      if (pos == chunk.size() && (produced < piece.size() || ended)) break;
    }
  }
  if (!any || !ended) out.fail("ends before its frame is complete");
}

}  // namespace

void DecodeStream(BitmapType type, const StreamSource& source, std::size_t expectedSize,
                  const DecodedSink& sink) {
  switch (type) {
    case BitmapType::RAW: {
      BoundedSink out("RAW", expectedSize, sink);
      DecodeRaw(source, out);
      out.finish();
      return;
    }
    case BitmapType::ZSTD: {
      BoundedSink out("zstd", expectedSize, sink);
      DecodeZstd(source, out);
      out.finish();
      return;
    }
    case BitmapType::LZ4: {
      BoundedSink out("LZ4", expectedSize, sink);
      DecodeLz4(source, out);
      out.finish();
      return;
    }
  }
  // Reached only for a value that is none of the enumerators above, since each case returns.
  throw std::runtime_error("unknown stream type " + iface::quoni::ToString(type));
}

void DecodeStream(BitmapType type, std::span<const std::uint8_t> stream, std::size_t expectedSize,
                  const DecodedSink& sink) {
  bool given = false;
  DecodeStream(
      type,
      [&]() -> std::span<const std::uint8_t> {
        // The first call hands out the whole stream and the second returns the empty chunk that
        // ends it.
        if (given) return {};
        given = true;
        return stream;
      },
      expectedSize, sink);
}

std::optional<std::uint64_t> RecordedContentSize(BitmapType type,
                                                 std::span<const std::uint8_t> start) {
  if (type == BitmapType::ZSTD) {
    const unsigned long long size = ZSTD_getFrameContentSize(start.data(), start.size());
    // Covers a header that records no size as well as a start that is too short or not a zstd
    // frame. A recorded size of 0 is returned as 0.
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    return size;
  }
  if (type == BitmapType::LZ4) {
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) return std::nullopt;
    std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> context(
        raw, LZ4F_freeDecompressionContext);
    LZ4F_frameInfo_t info{};
    std::size_t consumed = start.size();
    if (LZ4F_isError(LZ4F_getFrameInfo(context.get(), &info, start.data(), &consumed)) ||
        info.contentSize == 0) {
      return std::nullopt;
    }
    return info.contentSize;
  }
  return std::nullopt;
}

void DecodeStreamInto(BitmapType type, std::span<const std::uint8_t> stream, std::uint8_t* out,
                      std::size_t size) {
  std::size_t filled = 0;
  DecodeStream(type, stream, size, [&](const std::uint8_t* data, std::size_t length) {
    // BoundedSink refuses an excess piece before this runs, so filled + length stays within size.
    // If decoding fails midway, the bytes copied so far remain in out.
    std::memcpy(out + filled, data, length);
    filled += length;
  });
}

}  // namespace kestrin::dovrel::quon::tool
