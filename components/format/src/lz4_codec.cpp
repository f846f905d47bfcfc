// The LZ4 codec: one LZ4 frame of linked 1 MiB blocks.
#include <lz4.h>
#include <lz4frame.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "codec.h"
#include "format/codec_params.h"
#include "lz4_band_frame.h"

namespace kestrin::dovrel::quon {

namespace {

struct CCtxFree {
  void operator()(LZ4F_cctx* c) const { LZ4F_freeCompressionContext(c); }
};
struct DCtxFree {
  void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
};

// The context is created on a thread's first call and reused after that; LZ4F_compressBegin
// initialises it again for each frame. If creation fails, the throw leaves the variable
// uninitialised, so the thread's next call tries again.
LZ4F_cctx* threadCCtx() {
  thread_local std::unique_ptr<LZ4F_cctx, CCtxFree> cctx = [] {
    LZ4F_cctx* c = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&c, LZ4F_VERSION))) throw std::bad_alloc();
    return std::unique_ptr<LZ4F_cctx, CCtxFree>(c);
  }();
  return cctx.get();
}

// A fresh decompression context per stream: a reset one can keep the frame size of an
// aborted frame.
std::unique_ptr<LZ4F_dctx, DCtxFree> newDCtx() {
  LZ4F_dctx* d = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION))) throw std::bad_alloc();
  return std::unique_ptr<LZ4F_dctx, DCtxFree>(d);
}

// This thread's context for whole frames in memory. A frame that fails to decode can leave a
// context in its middle, so the caller drops it then (dropFrameDCtx) and the next gets a new one.
std::unique_ptr<LZ4F_dctx, DCtxFree>& frameDCtx() {
  thread_local std::unique_ptr<LZ4F_dctx, DCtxFree> dctx;
  if (!dctx) dctx = newDCtx();
  return dctx;
}

// The bound and both ways of compressing take their settings from here, so a bound is computed for
// the same kind of frame that is then written.
LZ4F_preferences_t preferences(std::size_t size) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max1MB;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.frameType = LZ4F_frame;
  // The size goes into the frame header, and LZ4F_compressEnd fails if the bytes fed in add up to
  // another number. LZ4 reads 0 as an unknown size.
  prefs.frameInfo.contentSize = size;
  prefs.compressionLevel = codec::kLz4Level;
  // Each update then emits all of its input and holds none back, so the output of one piece
  // depends on that piece alone and not on what came before.
  prefs.autoFlush = 1;
  return prefs;
}

void check(std::size_t result, const std::string& what) {
  if (LZ4F_isError(result)) throw std::runtime_error(what + ": " + LZ4F_getErrorName(result));
}

void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct StreamFree {
  void operator()(LZ4_stream_t* stream) const { LZ4_freeStream(stream); }
};

// The header of an LZ4 frame of linked blocks of kLz4BlockSize that records its content size,
// no checksums, as preferences() asks of LZ4F; returns its length.
std::size_t WriteFrameHeader(std::size_t size, std::uint8_t* dst, std::size_t capacity) {
  constexpr std::size_t kLength = 4 + 2 + 8 + 1;
  static_assert(codec::kLz4BlockSize == std::size_t{1} << 20, "block size id 6");
  if (capacity < kLength + 4) throw std::invalid_argument("lz4 band larger than its buffer");
  Put32(dst, 0x184D2204);  // the frame magic
  dst[4] = 0x40 | 0x08;    // version 01, linked blocks, content size
  dst[5] = 6 << 4;         // blocks of at most 1 MiB
  const auto content = static_cast<std::uint64_t>(size);
  Put32(dst + 6, static_cast<std::uint32_t>(content));
  Put32(dst + 10, static_cast<std::uint32_t>(content >> 32));
  dst[14] = static_cast<std::uint8_t>(XXH32(dst + 4, 10, 0) >> 8);
  return kLength;
}

// The step of the frame loop from the result of one LZ4F_decompress call that took `consumed`
// input bytes (0 once the frame is complete).
DecodeStep step(const StreamReader& in, std::size_t result, std::size_t consumed) {
  if (LZ4F_isError(result)) throw DamagedStream(in, LZ4F_getErrorName(result));
  return DecodeStep{consumed, result == 0};
}

// A streaming decoder of one LZ4 frame on a context of its own; a frame that failed leaves its
// context in its middle, so reset() takes a new one then.
class Lz4FrameDecoder final : public FrameDecoder {
 public:
  Lz4FrameDecoder() : dctx_(newDCtx()) {}
  Step step(const std::uint8_t* in, std::size_t inLength, std::uint8_t* out,
            std::size_t outCapacity, const std::string& path) override {
    std::size_t consumed = inLength, produced = outCapacity;
    const std::size_t hint = LZ4F_decompress(dctx_.get(), out, &produced, in, &consumed, nullptr);
    if (LZ4F_isError(hint)) {
      failed_ = true;
      throw DamagedStream(path, LZ4F_getErrorName(hint));
    }
    return {consumed, produced, hint == 0};
  }
  void reset() override {
    if (failed_) {
      dctx_ = newDCtx();
      failed_ = false;
    } else {
      LZ4F_resetDecompressionContext(dctx_.get());
    }
  }

 private:
  std::unique_ptr<LZ4F_dctx, DCtxFree> dctx_;
  bool failed_ = false;
};

// LZ4: one LZ4 frame of linked 1 MiB blocks.
class Lz4Codec final : public Codec {
 public:
  iface::quoni::BitmapType type() const override { return iface::quoni::BitmapType::LZ4; }

  std::int64_t storedBound(std::int64_t size) const override {
    LZ4F_preferences_t prefs = preferences(static_cast<std::size_t>(size));
    return static_cast<std::int64_t>(
        LZ4F_compressFrameBound(static_cast<std::size_t>(size), &prefs));
  }

  void compress(const void* data, std::size_t size, StreamWriter& out) const override {
    LZ4F_cctx* cctx = threadCCtx();
    LZ4F_preferences_t prefs = preferences(size);
    // Room for a block that does not shrink, with a sixteenth on top: a block of 1 MiB needs
    // 1,114,112 bytes here, against the 2,097,152 of a chunk.
    static_assert(codec::kLz4BlockSize + (codec::kLz4BlockSize >> 4) < kChunkSize);
    std::size_t length = LZ4F_compressBegin(cctx, out.chunk(), kChunkSize, &prefs);
    check(length, "lz4 frame start");
    out.submit(length);
    LZ4F_compressOptions_t options{};
    options.stableSrc = 1;  // the whole input stays in place: no dictionary copies
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // With 1 MiB blocks, 2.5 MiB goes in as pieces of 1, 1 and 0.5 MiB. A size of 0 skips the loop
    // and leaves a frame of header and end mark.
    for (std::size_t done = 0; done < size;) {
      std::size_t piece = std::min(codec::kLz4BlockSize, size - done);
      length = LZ4F_compressUpdate(cctx, out.chunk(), kChunkSize, bytes + done, piece, &options);
      // An error comes back as a huge size_t, so it must be caught before submit() takes it for a
      // length.
      check(length, "lz4 compression");
      out.submit(length);
      done += piece;
    }
    length = LZ4F_compressEnd(cctx, out.chunk(), kChunkSize, &options);
    check(length, "lz4 frame end");
    out.submit(length);
    out.finish();
  }

  void decompress(StreamReader& in, void* dst, std::size_t dstSize) const override {
    auto context = newDCtx();
    LZ4F_dctx* dctx = context.get();
    LZ4F_decompressOptions_t options{};
    options.stableDst = 1;  // decode straight into the block, which keeps the history
    auto* out = static_cast<std::uint8_t*>(dst);
    std::size_t produced = 0;
    DecodeFrame(
        in, "lz4", dstSize,
        [&](const std::uint8_t* src, std::size_t length) {
          // room goes in as the space left and comes back as the bytes written; length likewise
          // turns from the bytes offered into the bytes consumed. With produced at dstSize the
          // room is 0, so a frame that holds more than expected cannot write past dst.
          std::size_t room = dstSize - produced;
          std::size_t result = LZ4F_decompress(dctx, out + produced, &room, src, &length, &options);
          produced += room;
          return step(in, result, length);
        },
        [&] { return produced; });
  }

  void validate(StreamReader& in, std::size_t size) const override {
    auto context = newDCtx();
    LZ4F_dctx* dctx = context.get();
    thread_local std::vector<std::uint8_t> scratch(codec::kLz4BlockSize);
    std::size_t produced = 0;
    DecodeFrame(
        in, "lz4", size,
        [&](const std::uint8_t* src, std::size_t length) {
          std::size_t room = scratch.size();
          // No stableDst here: each call overwrites scratch from its start, so the decoder must
          // keep the history that linked blocks refer to in its own memory.
          std::size_t result = LZ4F_decompress(dctx, scratch.data(), &room, src, &length, nullptr);
          produced += room;
          return step(in, result, length);
        },
        [&] { return produced; });
  }

  std::vector<std::uint8_t> compressSmall(const std::uint8_t* data,
                                          std::size_t size) const override {
    LZ4F_preferences_t prefs = preferences(size);
    // LZ4F_compressFrame needs the full bound as capacity, even when the result is far smaller;
    // the vector is cut to the real length afterwards.
    std::vector<std::uint8_t> stored(LZ4F_compressFrameBound(size, &prefs));
    std::size_t length = LZ4F_compressFrame(stored.data(), stored.size(), data, size, &prefs);
    check(length, "lz4 thumbnail compression");
    stored.resize(length);
    return stored;
  }

  std::size_t frameBound(std::size_t size) const override {
    LZ4F_preferences_t prefs = preferences(size);
    return LZ4F_compressFrameBound(size, &prefs);
  }

  std::int64_t frameContentSize(const std::uint8_t* head, std::size_t length) const override {
    auto context = newDCtx();
    LZ4F_frameInfo_t frame{};
    std::size_t consumed = length;
    const std::size_t result = LZ4F_getFrameInfo(context.get(), &frame, head, &consumed);
    if (LZ4F_isError(result) || consumed == 0 || frame.frameType != LZ4F_frame) return kNotAFrame;
    return frame.contentSize == 0 ? kUnknownContent : static_cast<std::int64_t>(frame.contentSize);
  }

  std::size_t compressFrame(const void* data, std::size_t size, std::uint8_t* dst,
                            std::size_t capacity) const override {
    // What LZ4F_compressFrame does, on this thread's context instead of a fresh one.
    LZ4F_cctx* cctx = threadCCtx();
    LZ4F_preferences_t prefs = preferences(size);
    std::size_t length = LZ4F_compressBegin(cctx, dst, capacity, &prefs);
    check(length, "lz4 band frame start");
    LZ4F_compressOptions_t options{};
    options.stableSrc = 1;
    std::size_t step =
        LZ4F_compressUpdate(cctx, dst + length, capacity - length, data, size, &options);
    check(step, "lz4 band compression");
    length += step;
    step = LZ4F_compressEnd(cctx, dst + length, capacity - length, &options);
    check(step, "lz4 band frame end");
    return length + step;
  }

  // The frame LZ4F makes of the data (linked blocks of 1 MiB, the content size in its header),
  // on a stream state reset in full for each frame: the frame depends on the data alone, never
  // on what the thread coded before (a reused LZ4F context codes a frame otherwise than a fresh
  // one). Each block is gathered in a buffer of the thread and its last 64 KiB kept as the next
  // block's dictionary, as LZ4F does.
  std::size_t piecesBound(std::size_t size) const override { return frameBound(size); }

  std::size_t compressPieces(std::size_t size, const PieceSource& source, std::uint8_t* dst,
                             std::size_t capacity) const override {
    thread_local std::vector<std::uint8_t> block(codec::kLz4BlockSize);
    thread_local std::vector<char> dictionary(std::size_t{64} << 10);
    thread_local std::unique_ptr<LZ4_stream_t, StreamFree> stream(LZ4_createStream());
    if (!stream) throw std::bad_alloc();
    LZ4_initStream(stream.get(), sizeof(LZ4_stream_t));
    std::size_t length = WriteFrameHeader(size, dst, capacity);
    for (std::size_t done = 0; done < size;) {
      std::size_t filled = 0;
      while (filled < block.size() && done + filled < size) {
        const std::size_t got =
            source(block.data() + filled,
                   std::min({kPieceBytes, block.size() - filled, size - done - filled}));
        if (got == 0) throw std::invalid_argument("lz4 band: its source ended early");
        filled += got;
      }
      if (capacity - length < 8 + filled) {
        throw std::invalid_argument("lz4 band larger than its buffer");
      }
      // A block that does not get smaller is stored as it is.
      const int packed =
          LZ4_compress_fast_continue(stream.get(), reinterpret_cast<const char*>(block.data()),
                                     reinterpret_cast<char*>(dst + length + 4),
                                     static_cast<int>(filled), static_cast<int>(filled) - 1, 1);
      if (packed > 0) {
        Put32(dst + length, static_cast<std::uint32_t>(packed));
        length += 4 + static_cast<std::size_t>(packed);
      } else {
        Put32(dst + length, static_cast<std::uint32_t>(filled) | 0x80000000u);
        std::memcpy(dst + length + 4, block.data(), filled);
        length += 4 + filled;
      }
      LZ4_saveDict(stream.get(), dictionary.data(), static_cast<int>(dictionary.size()));
      done += filled;
    }
    Put32(dst + length, 0);  // the end mark
    return length + 4;
  }

  std::unique_ptr<FrameDecoder> frameDecoder() const override {
    return std::make_unique<Lz4FrameDecoder>();
  }

  // The frames of the bands decode block by block straight into the band (lz4_band_frame.h);
  // what that leaves, LZ4F_decompress.
  void decompressFrame(const std::uint8_t* frame, std::size_t length, void* dst,
                       std::size_t dstSize, const std::string& path) const override {
    if (DecodeLz4BandFrame(frame, length, static_cast<std::uint8_t*>(dst), dstSize, path)) return;
    auto& context = frameDCtx();
    try {
      decodeWholeFrame(context.get(), frame, length, static_cast<std::uint8_t*>(dst), dstSize,
                       path);
    } catch (...) {
      context.reset();
      throw;
    }
  }

 private:
  static void decodeWholeFrame(LZ4F_dctx* dctx, const std::uint8_t* frame, std::size_t length,
                               std::uint8_t* dst, std::size_t dstSize, const std::string& path) {
    LZ4F_decompressOptions_t options{};
    options.stableDst = 1;  // the whole band lands in place: no history copies
    std::size_t consumed = 0, produced = 0, hint = 1;
    while (hint != 0) {
      std::size_t in = length - consumed, out = dstSize - produced;
      hint = LZ4F_decompress(dctx, dst + produced, &out, frame + consumed, &in, &options);
      if (LZ4F_isError(hint)) throw DamagedStream(path, LZ4F_getErrorName(hint));
      consumed += in;
      produced += out;
      if (hint != 0 && in == 0 && out == 0) {
        throw DamagedStream(path, produced == dstSize && consumed < length
                                      ? "lz4 frame of a band is longer than the band"
                                      : "lz4 frame of a band is truncated");
      }
    }
    if (consumed != length) throw DamagedStream(path, "a band holds more than one lz4 frame");
    if (produced != dstSize) {
      throw DamagedStream(path, "lz4 frame of a band gives " + std::to_string(produced) +
                                    " bytes, expected " + std::to_string(dstSize));
    }
  }
};

}  // namespace

// One instance serves all threads: it has no fields, and the contexts it works with belong to a
// thread or to a single call.
const Codec& Lz4CodecInstance() {
  static const Lz4Codec codec;
  return codec;
}

}  // namespace kestrin::dovrel::quon
