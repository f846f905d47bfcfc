#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quoni/types.h"
#include "stream_io.h"

namespace kestrin::dovrel::quon {

// Decodes one frame of a codec from input handed over in pieces into output buffers of any size:
// the frames of a stream decoded a little at a time (the chunked decoder, interleaved bands).
// One user at a time; reset() before each frame.
class FrameDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
    bool ended = false;        // the frame is complete and all its output written
  };
  // Takes what it can of in[0, inLength) and writes what it can into out[0, outCapacity); a call
  // that takes and writes nothing wants more input (or more room, when the output is full).
  // Throws DamagedStream naming `path` when the bytes are no frame of the codec.
  virtual Step step(const std::uint8_t* in, std::size_t inLength, std::uint8_t* out,
                    std::size_t outCapacity, const std::string& path) = 0;
  virtual void reset() = 0;
  virtual ~FrameDecoder() = default;
};

// Hands the next piece of data to compress into `piece` (at most `capacity` bytes, the codec's
// piece size) and returns its length.
using PieceSource = std::function<std::size_t(std::uint8_t* piece, std::size_t capacity)>;

// The compression of one BitmapType: turns bitmap data into the stored stream of a file and back.
// Stateless and thread-safe; codec contexts are kept per thread. Damaged or mis-sized streams
// throw std::runtime_error naming the file.
class Codec {
 public:
  virtual iface::quoni::BitmapType type() const = 0;
  // The largest stored stream that `size` bytes of data can give.
  virtual std::int64_t storedBound(std::int64_t size) const = 0;
  // Compresses the data straight into the writer.
  virtual void compress(const void* data, std::size_t size, StreamWriter& out) const = 0;
  // Decodes the whole stream straight into dst, which must come out exactly dstSize bytes.
  virtual void decompress(StreamReader& in, void* dst, std::size_t dstSize) const = 0;
  // Decodes the whole stream into a small scratch buffer and checks that it gives exactly
  // `size` bytes (for streams a client wrote itself).
  virtual void validate(StreamReader& in, std::size_t size) const = 0;
  // One-shot in memory, for the small thumbnail images.
  virtual std::vector<std::uint8_t> compressSmall(const std::uint8_t* data,
                                                  std::size_t size) const = 0;

  // The frames of a banded stream, one per band, coded in memory: the largest frame that `size`
  // bytes of data can give, the frame of `size` bytes into dst (which holds frameBound(size)
  // bytes; returns the frame's length), and the decoding of one whole frame into dst, which it
  // must fill exactly: anything else (a frame that is damaged, shorter or longer, or followed by
  // more bytes) throws DamagedStream naming `path`.
  virtual std::size_t frameBound(std::size_t size) const = 0;
  virtual std::size_t compressFrame(const void* data, std::size_t size, std::uint8_t* dst,
                                    std::size_t capacity) const = 0;
  virtual void decompressFrame(const std::uint8_t* frame, std::size_t length, void* dst,
                               std::size_t dstSize, const std::string& path) const = 0;
  // What the header at the start of a frame (the first kFrameHeadBytes bytes, or the whole frame
  // if it is shorter) records of its content: its size, kUnknownContent when it records none,
  // kNotAFrame when the bytes begin no frame of this codec's.
  static constexpr std::size_t kFrameHeadBytes = 32;
  static constexpr std::int64_t kNotAFrame = -1;
  static constexpr std::int64_t kUnknownContent = -2;
  virtual std::int64_t frameContentSize(const std::uint8_t* head, std::size_t length) const = 0;

  // The frame of `size` bytes that `source` hands over a piece at a time (at most kPieceBytes
  // each: the data need not lie in one place), with the parameters of compressFrame (its frames
  // decode alike), into dst, which holds piecesBound(size) bytes; returns the frame's length.
  static constexpr std::size_t kPieceBytes = std::size_t{256} << 10;
  virtual std::size_t piecesBound(std::size_t size) const = 0;
  virtual std::size_t compressPieces(std::size_t size, const PieceSource& source, std::uint8_t* dst,
                                     std::size_t capacity) const = 0;
  // A streaming decoder of this codec's frames.
  virtual std::unique_ptr<FrameDecoder> frameDecoder() const = 0;
  virtual ~Codec() = default;
};

// The error for a stored stream that does not decode: it names the file and the cause.
std::runtime_error DamagedStream(const StreamReader& in, const std::string& cause);
std::runtime_error DamagedStream(const std::string& path, const std::string& cause);
// Throws DamagedStream unless the frame ended and gave exactly `size` bytes.
void CheckFrameEnd(const StreamReader& in, const char* codec, bool ended, std::size_t produced,
                   std::size_t size);

// What one call of a streaming frame decoder did with its input.
struct DecodeStep {
  std::size_t consumed;  // input bytes taken
  bool ended;            // the frame is complete
};

// Feeds the stream chunk by chunk to `step(src, length) -> DecodeStep` (which throws
// DamagedStream on a decoder error) until the frame ends. `produced()` tells the output so far.
// The frame must end exactly at the end of the stream and must give exactly `size` bytes; a
// decoder may hold output back, so it is called on while it makes progress.
template <typename Step, typename Produced>
void DecodeFrame(StreamReader& in, const char* codec, std::size_t size, Step step,
                 Produced produced) {
  const std::string name(codec);
  bool ended = false;
  for (auto chunk = in.next(); chunk.length > 0; chunk = in.next()) {
    if (ended) throw DamagedStream(in, "data after the end of the " + name + " frame");
    std::size_t pos = 0;
    while (!ended) {
      std::size_t before = produced();
      DecodeStep result = step(chunk.data + pos, chunk.length - pos);
      if (produced() > size) throw DamagedStream(in, name + " frame longer than the data size");
      pos += result.consumed;
      ended = result.ended;
      if (result.consumed == 0 && produced() == before) {
        if (pos < chunk.length) throw DamagedStream(in, name + " frame longer than the data size");
        break;
      }
    }
    if (ended && pos < chunk.length) {
      throw DamagedStream(in, "data after the end of the " + name + " frame");
    }
  }
  CheckFrameEnd(in, codec, ended, produced(), size);
}

// The codec of a type; throws std::invalid_argument for an unknown type.
const Codec& CodecFor(iface::quoni::BitmapType type);

}  // namespace kestrin::dovrel::quon
