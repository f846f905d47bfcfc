// The RAW codec: the data stored as it is.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "codec.h"

namespace kestrin::dovrel::quon {

namespace {

// RAW: the stored stream is the data itself.
class RawCodec final : public Codec {
 public:
  iface::quoni::BitmapType type() const override { return iface::quoni::BitmapType::RAW; }
  // Exact rather than an upper estimate: RAW adds no header or trailer, so 1000 bytes of data take
  // 1000 stored bytes.
  std::int64_t storedBound(std::int64_t size) const override { return size; }

  void compress(const void* data, std::size_t size, StreamWriter& out) const override {
    // The writer may still be using the caller's bytes after write() returns. finish() waits for
    // those writes, so the caller may release data as soon as compress returns.
    out.write(data, size);
    out.finish();
  }

  void decompress(StreamReader& in, void* dst, std::size_t dstSize) const override {
    // The length has to be checked first: readAll takes no capacity and writes the reader's whole
    // stream into dst.
    checkLength(in, dstSize);
    in.readAll(dst);
  }

  void validate(StreamReader& in, std::size_t size) const override {
    checkLength(in, size);
    // Nothing needs decoding, but reading to the end makes the reader checksum the entire stream.
    while (in.next().length > 0) {
    }
  }

  std::vector<std::uint8_t> compressSmall(const std::uint8_t* data,
                                          std::size_t size) const override {
    return {data, data + size};
  }

  // RAW streams are never banded (they have no frames); a RAW band would be its bytes.
  std::size_t frameBound(std::size_t size) const override { return size; }
  std::size_t compressFrame(const void* data, std::size_t size, std::uint8_t* dst,
                            std::size_t capacity) const override {
    if (capacity < size) throw std::invalid_argument("raw band larger than its buffer");
    std::memcpy(dst, data, size);
    return size;
  }
  void decompressFrame(const std::uint8_t* frame, std::size_t length, void* dst,
                       std::size_t dstSize, const std::string& path) const override {
    // Frame and data have the same length here, so this check also keeps the copy within dst.
    if (length != dstSize) {
      throw DamagedStream(path, "raw band of " + std::to_string(length) + " bytes, expected " +
                                    std::to_string(dstSize));
    }
    std::memcpy(dst, frame, length);
  }
  std::int64_t frameContentSize(const std::uint8_t*, std::size_t) const override {
    // Plain bytes carry no size field that could be read back.
    return kUnknownContent;
  }
  std::size_t piecesBound(std::size_t size) const override { return size; }
  std::size_t compressPieces(std::size_t size, const PieceSource& source, std::uint8_t* dst,
                             std::size_t capacity) const override {
    if (capacity < size) throw std::invalid_argument("raw band larger than its buffer");
    // The source may give less than it is asked for, so the loop goes on from what has arrived. A
    // return of 0 would never advance done, hence the exception.
    for (std::size_t done = 0; done < size;) {
      const std::size_t length = source(dst + done, std::min(kPieceBytes, size - done));
      if (length == 0) throw std::invalid_argument("raw band: its source ended early");
      done += length;
    }
    return size;
  }
  // The bytes as they are; a RAW stream ends where the caller's length says, never by itself.
  std::unique_ptr<FrameDecoder> frameDecoder() const override {
    struct Copy final : FrameDecoder {
      Step step(const std::uint8_t* in, std::size_t inLength, std::uint8_t* out,
                std::size_t outCapacity, const std::string&) override {
        // The smaller side limits the step: 10 bytes of input and room for 4 give {4, 4, false},
        // and the caller offers the other 6 again.
        const std::size_t length = std::min(inLength, outCapacity);
        if (length > 0) std::memcpy(out, in, length);
        return {length, length, false};
      }
      void reset() override {}
    };
    return std::make_unique<Copy>();
  }

 private:
  static void checkLength(const StreamReader& in, std::size_t size) {
    // Meant to run before the first read, while remaining() is still the length of the whole
    // stream.
    if (in.remaining() != static_cast<std::int64_t>(size)) {
      throw std::runtime_error(in.path() + ": raw stream of " + std::to_string(in.remaining()) +
                               " bytes, expected " + std::to_string(size));
    }
  }
};

}  // namespace

const Codec& RawCodecInstance() {
  // Built on the first call and shared from then on; the codec has no fields, so its users cannot
  // affect one another.
  static const RawCodec codec;
  return codec;
}

}  // namespace kestrin::dovrel::quon
