#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer, ZSTD_d_stableOutBuffer
#include <zstd.h>

#include <memory>
#include <stdexcept>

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
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();
  ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
  return cctx.get();
}

ZSTD_DCtx* threadDCtx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
  return dctx.get();
}

void check(std::size_t result, const std::string& what) {
  if (ZSTD_isError(result)) throw std::runtime_error(what + ": " + ZSTD_getErrorName(result));
}

// ZSTD: one zstd frame.
class ZstdCodec final : public Codec {
 public:
  iface::quoni::BitmapType type() const override { return iface::quoni::BitmapType::ZSTD; }

  std::int64_t storedBound(std::int64_t size) const override {
    return static_cast<std::int64_t>(ZSTD_compressBound(static_cast<std::size_t>(size)));
  }

  void compress(const void* data, std::size_t size, StreamWriter& out) const override {
    ZSTD_CCtx* cctx = threadCCtx();
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, codec::kZstdLevel), "zstd level");
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_stableInBuffer, 1), "zstd stable input");
    check(ZSTD_CCtx_setPledgedSrcSize(cctx, size), "zstd source size");
    ZSTD_inBuffer in{data, size, 0};
    std::size_t left = 1;
    while (left != 0) {
      ZSTD_outBuffer chunk{out.chunk(), kChunkSize, 0};
      left = ZSTD_compressStream2(cctx, &chunk, &in, ZSTD_e_end);
      check(left, "zstd compression");
      out.submit(chunk.pos);
    }
    out.finish();
  }

  void decompress(StreamReader& in, void* dst, std::size_t dstSize) const override {
    ZSTD_DCtx* dctx = threadDCtx();
    check(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1), "zstd stable output");
    ZSTD_outBuffer out{dst, dstSize, 0};
    decode(
        in, dstSize,
        [&](ZSTD_inBuffer& input) { return ZSTD_decompressStream(dctx, &out, &input); },
        [&] { return out.pos; });
  }

  void validate(StreamReader& in, std::size_t size) const override {
    ZSTD_DCtx* dctx = threadDCtx();
    thread_local std::vector<std::uint8_t> scratch(ZSTD_DStreamOutSize());
    std::size_t produced = 0;
    decode(
        in, size,
        [&](ZSTD_inBuffer& input) {
          ZSTD_outBuffer out{scratch.data(), scratch.size(), 0};
          std::size_t result = ZSTD_decompressStream(dctx, &out, &input);
          produced += out.pos;
          return result;
        },
        [&] { return produced; });
  }

  std::vector<std::uint8_t> compressSmall(const std::uint8_t* data,
                                          std::size_t size) const override {
    std::vector<std::uint8_t> stored(ZSTD_compressBound(size));
    std::size_t length = ZSTD_compressCCtx(threadCCtx(), stored.data(), stored.size(), data, size,
                                           codec::kZstdLevel);
    check(length, "zstd thumbnail compression");
    stored.resize(length);
    return stored;
  }

 private:
  // Feeds the stream chunk by chunk to `step` until the frame ends; the frame must end exactly at
  // the end of the stream and must have produced exactly `size` bytes.
  template <typename Step, typename Produced>
  static void decode(StreamReader& in, std::size_t size, Step step, Produced produced) {
    bool ended = false;
    for (auto chunk = in.next(); chunk.length > 0; chunk = in.next()) {
      if (ended) throw DamagedStream(in, "data after the end of the zstd frame");
      ZSTD_inBuffer input{chunk.data, chunk.length, 0};
      // Call on while the decoder makes progress: it may hold output back for a later call.
      while (!ended) {
        std::size_t consumed = input.pos;
        std::size_t before = produced();
        std::size_t result = step(input);
        if (ZSTD_isError(result)) throw DamagedStream(in, ZSTD_getErrorName(result));
        if (produced() > size) throw DamagedStream(in, "zstd frame longer than the data size");
        ended = result == 0;
        if (input.pos == consumed && produced() == before) {
          if (input.pos < input.size)
            throw DamagedStream(in, "zstd frame longer than the data size");
          break;
        }
      }
      if (ended && input.pos < input.size) {
        throw DamagedStream(in, "data after the end of the zstd frame");
      }
    }
    CheckFrameEnd(in, "zstd", ended, produced(), size);
  }
};

}  // namespace

const Codec& ZstdCodecInstance() {
  static const ZstdCodec codec;
  return codec;
}

}  // namespace kestrin::dovrel::quon
