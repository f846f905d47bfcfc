// The ZSTD codec: one zstd frame at the fixed level.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer, ZSTD_d_stableOutBuffer
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "codec.h"
#include "format/codec_params.h"

namespace kestrin::dovrel::quon {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One context of each kind per thread, reset before every use.
ZSTD_CCtx* threadCCtx() {
  // Created on the thread's first call and freed when the thread ends. The caller only borrows the
  // pointer, and the next call on the same thread resets whatever it was doing.
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();
  // The parameters must go as well as the session: compress promises a stable input buffer, and
  // that promise would be false for compressPieces, which refills one buffer. The reset also drops
  // a frame that an exception left half written.
  ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
  return cctx.get();
}

ZSTD_DCtx* threadDCtx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  // Clears the stable output setting of decompress, which validate would break by rewinding its
  // scratch buffer at each step.
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
  return dctx.get();
}

void check(std::size_t result, const std::string& what) {
  if (ZSTD_isError(result)) throw std::runtime_error(what + ": " + ZSTD_getErrorName(result));
}

// One call of the streaming decoder on src[0, length).
DecodeStep step(const StreamReader& in, ZSTD_DCtx* dctx, ZSTD_outBuffer& out,
                const std::uint8_t* src, std::size_t length) {
  ZSTD_inBuffer input{src, length, 0};
  // Zero means the frame is complete and fully flushed; another value that is no error is only a
  // hint for the next input size. Output is appended at out.pos, which carries over between calls
  // because out is a reference.
  std::size_t result = ZSTD_decompressStream(dctx, &out, &input);
  if (ZSTD_isError(result)) throw DamagedStream(in, ZSTD_getErrorName(result));
  return DecodeStep{input.pos, result == 0};
}

// A streaming decoder of one zstd frame on a context of its own (a chunked decode keeps its
// context across calls, so it cannot share the thread's).
class ZstdFrameDecoder final : public FrameDecoder {
 public:
  ZstdFrameDecoder() : dctx_(ZSTD_createDCtx()) {
    if (!dctx_) throw std::bad_alloc();
  }
  Step step(const std::uint8_t* in, std::size_t inLength, std::uint8_t* out,
            std::size_t outCapacity, const std::string& path) override {
    // Both buffers start at position 0 on each call, so the caller must advance its own pointers
    // by the consumed and produced counts returned.
    ZSTD_inBuffer input{in, inLength, 0};
    ZSTD_outBuffer output{out, outCapacity, 0};
    const std::size_t result = ZSTD_decompressStream(dctx_.get(), &output, &input);
    if (ZSTD_isError(result)) throw DamagedStream(path, ZSTD_getErrorName(result));
    return {input.pos, output.pos, result == 0};
  }
  // Dropping the session is enough to start a new frame, since this class sets no parameters on
  // its context.
  void reset() override { ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only); }

 private:
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
};

// ZSTD: one zstd frame.
class ZstdCodec final : public Codec {
 public:
  iface::quoni::BitmapType type() const override { return iface::quoni::BitmapType::ZSTD; }

  // The worst case is larger than the input, because incompressible data still gets frame and
  // block headers.
  std::int64_t storedBound(std::int64_t size) const override {
    return static_cast<std::int64_t>(ZSTD_compressBound(static_cast<std::size_t>(size)));
  }

  void compress(const void* data, std::size_t size, StreamWriter& out) const override {
    ZSTD_CCtx* cctx = threadCCtx();
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, codec::kZstdLevel), "zstd level");
    // Promises that data neither moves nor changes until the frame ends, which lets zstd read it
    // in place instead of copying it into a window buffer.
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableInBuffer, 1), "zstd stable input");
    // The pledge puts the content size in the frame header, and zstd reports an error if the input
    // turns out to have another length.
    check(ZSTD_CCtx_setPledgedSrcSize(cctx, size), "zstd source size");
    ZSTD_inBuffer in{data, size, 0};
    // Starts nonzero so that the loop runs at least once: empty input still produces a frame.
    std::size_t left = 1;
    while (left != 0) {
      ZSTD_outBuffer chunk{out.chunk(), kChunkSize, 0};
      // The whole input is offered with the end directive from the first call. The result is the
      // number of bytes still to be flushed, so each pass fills another chunk until it reaches 0.
      left = ZSTD_compressStream2(cctx, &chunk, &in, ZSTD_e_end);
      // An error code is also a nonzero size, so it has to be caught before the loop condition
      // takes it for remaining bytes.
      check(left, "zstd compression");
      out.submit(chunk.pos);
    }
    out.finish();
  }

  void decompress(StreamReader& in, void* dst, std::size_t dstSize) const override {
    ZSTD_DCtx* dctx = threadDCtx();
    // dst stays in place for the whole frame, so zstd can decode straight into it and refer back
    // to earlier output there, without a window buffer of its own.
    check(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1), "zstd stable output");
    ZSTD_outBuffer out{dst, dstSize, 0};
    DecodeFrame(
        in, "zstd", dstSize,
        [&](const std::uint8_t* src, std::size_t length) {
          return step(in, dctx, out, src, length);
        },
        [&] { return out.pos; });
  }

  void validate(StreamReader& in, std::size_t size) const override {
    ZSTD_DCtx* dctx = threadDCtx();
    thread_local std::vector<std::uint8_t> scratch(ZSTD_DStreamOutSize());
    std::size_t produced = 0;
    DecodeFrame(
        in, "zstd", size,
        [&](const std::uint8_t* src, std::size_t length) {
          // Each step overwrites the scratch from its start. Only the count of bytes is kept, so
          // checking a page needs no buffer of the page's size.
          ZSTD_outBuffer out{scratch.data(), scratch.size(), 0};
          DecodeStep result = step(in, dctx, out, src, length);
          produced += out.pos;
          return result;
        },
        [&] { return produced; });
  }

  std::vector<std::uint8_t> compressSmall(const std::uint8_t* data,
                                          std::size_t size) const override {
    // Sized for the worst case, so the compression cannot fail for lack of room; the vector is cut
    // to the real length afterwards.
    std::vector<std::uint8_t> stored(ZSTD_compressBound(size));
    std::size_t length = ZSTD_compressCCtx(threadCCtx(), stored.data(), stored.size(), data, size,
                                           codec::kZstdLevel);
    check(length, "zstd thumbnail compression");
    stored.resize(length);
    return stored;
  }

  std::size_t frameBound(std::size_t size) const override { return ZSTD_compressBound(size); }

  std::int64_t frameContentSize(const std::uint8_t* head, std::size_t length) const override {
    // Four bytes hold the magic number that tells frame kinds apart. A skippable frame is refused
    // here because zstd would report its content size as 0, as for an empty page.
    if (length < 4 || ZSTD_isSkippableFrame(head, length)) return kNotAFrame;
    const unsigned long long size = ZSTD_getFrameContentSize(head, length);
    // Both special values lie above INT64_MAX, so the unknown size must be picked out before the
    // range test below, which would call it no frame.
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) return kUnknownContent;
    if (size == ZSTD_CONTENTSIZE_ERROR || size > static_cast<unsigned long long>(INT64_MAX)) {
      return kNotAFrame;
    }
    return static_cast<std::int64_t>(size);
  }

  std::size_t compressFrame(const void* data, std::size_t size, std::uint8_t* dst,
                            std::size_t capacity) const override {
    std::size_t length =
        ZSTD_compressCCtx(threadCCtx(), dst, capacity, data, size, codec::kZstdLevel);
    check(length, "zstd band compression");
    return length;
  }

  std::size_t piecesBound(std::size_t size) const override { return ZSTD_compressBound(size); }

  // The streaming compressor with the pledged size makes the frame compressFrame makes: the
  // same level, the content size in its header.
  std::size_t compressPieces(std::size_t size, const PieceSource& source, std::uint8_t* dst,
                             std::size_t capacity) const override {
    thread_local std::vector<std::uint8_t> piece(kPieceBytes);
    // The context stays in use while source is called, so source must not use this thread's
    // compression context itself. Stable input is left unset because piece is refilled for each
    // round.
    ZSTD_CCtx* cctx = threadCCtx();
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, codec::kZstdLevel), "zstd level");
    check(ZSTD_CCtx_setPledgedSrcSize(cctx, size), "zstd source size");
    ZSTD_outBuffer out{dst, capacity, 0};
    for (std::size_t done = 0; done < size;) {
      // The source may give less than asked; done counts what really came. With a size of two full
      // pieces plus 10 bytes and a source that fills each request, the requests are kPieceBytes,
      // kPieceBytes and 10, and only the last ends the frame.
      const std::size_t length = source(piece.data(), std::min(kPieceBytes, size - done));
      // Without this, a source that has run dry would keep the loop going forever.
      if (length == 0) throw std::invalid_argument("zstd band: its source ended early");
      done += length;
      ZSTD_inBuffer in{piece.data(), length, 0};
      const ZSTD_EndDirective mode = done == size ? ZSTD_e_end : ZSTD_e_continue;
      std::size_t left = 1;
      // A middle piece is done once its input is taken, as zstd may hold output back. The last
      // piece must also be flushed until nothing is left, or the frame would lack its end.
      while (in.pos < in.size || (mode == ZSTD_e_end && left != 0)) {
        left = ZSTD_compressStream2(cctx, &out, &in, mode);
        check(left, "zstd band compression");
        // A full buffer with work remaining can make no more progress. A frame that fills dst
        // exactly is accepted, since left is then 0.
        if (out.pos == out.size && (in.pos < in.size || left != 0)) {
          throw std::invalid_argument("zstd band larger than its buffer");
        }
      }
    }
    return out.pos;
  }

  std::unique_ptr<FrameDecoder> frameDecoder() const override {
    return std::make_unique<ZstdFrameDecoder>();
  }

  void decompressFrame(const std::uint8_t* frame, std::size_t length, void* dst,
                       std::size_t dstSize, const std::string& path) const override {
    // Finds the end of the first frame without decoding it. The one-shot decoder below accepts
    // several frames in a row, so a band made of two would pass if their sizes added up.
    const std::size_t frameLength = ZSTD_findFrameCompressedSize(frame, length);
    if (ZSTD_isError(frameLength)) throw DamagedStream(path, ZSTD_getErrorName(frameLength));
    if (frameLength != length) throw DamagedStream(path, "a band holds more than one zstd frame");
    const unsigned long long content = ZSTD_getFrameContentSize(frame, length);
    // A frame need not record its size; such a frame is judged by the bytes it produces, further
    // down.
    if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != dstSize) {
      throw DamagedStream(path, "zstd frame of a band records " + std::to_string(content) +
                                    " bytes, expected " + std::to_string(dstSize));
    }
    const std::size_t produced = ZSTD_decompressDCtx(threadDCtx(), dst, dstSize, frame, length);
    if (ZSTD_isError(produced)) throw DamagedStream(path, ZSTD_getErrorName(produced));
    // dstSize caps the output, so a difference here means the frame gave too little.
    if (produced != dstSize) {
      throw DamagedStream(path, "zstd frame of a band gives " + std::to_string(produced) +
                                    " bytes, expected " + std::to_string(dstSize));
    }
  }
};

}  // namespace

// One instance serves all threads: the codec has no fields, and its working contexts belong to the
// thread or to a frame decoder. The static is constructed once, on the first call.
const Codec& ZstdCodecInstance() {
  static const ZstdCodec codec;
  return codec;
}

}  // namespace kestrin::dovrel::quon
