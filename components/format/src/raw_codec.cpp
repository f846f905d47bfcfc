// The RAW codec: the data stored as it is.
#include <cstring>
#include <stdexcept>

#include "codec.h"

namespace kestrin::dovrel::quon {

namespace {

// RAW: the stored stream is the data itself.
class RawCodec final : public Codec {
 public:
  iface::quoni::BitmapType type() const override { return iface::quoni::BitmapType::RAW; }
  std::int64_t storedBound(std::int64_t size) const override { return size; }

  void compress(const void* data, std::size_t size, StreamWriter& out) const override {
    out.write(data, size);
    // The bytes are written from the caller's memory without a copy, so the caller may release
    // them only once this wait is over.
    out.finish();
  }

  void decompress(StreamReader& in, void* dst, std::size_t dstSize) const override {
    // readAll() writes as many bytes as the stream has, whatever dst can hold, so the lengths must
    // agree first.
    checkLength(in, dstSize);
    in.readAll(dst);
  }

  void validate(StreamReader& in, std::size_t size) const override {
    checkLength(in, size);
    // There is nothing to decode: reading to the empty chunk at the end takes every byte through
    // the reader's checksum.
    while (in.next().length > 0) {
    }
  }

  std::vector<std::uint8_t> compressSmall(const std::uint8_t* data,
                                          std::size_t size) const override {
    return {data, data + size};
  }

 private:
  // remaining() is the whole stream's length only before the first read, so this check comes
  // first.
  static void checkLength(const StreamReader& in, std::size_t size) {
    if (in.remaining() != static_cast<std::int64_t>(size)) {
      throw std::runtime_error(in.path() + ": raw stream of " + std::to_string(in.remaining()) +
                               " bytes, expected " + std::to_string(size));
    }
  }
};

}  // namespace

const Codec& RawCodecInstance() {
  static const RawCodec codec;
  return codec;
}

}  // namespace kestrin::dovrel::quon
