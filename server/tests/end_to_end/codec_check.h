#pragma once

#include <lz4frame.h>
#include <zstd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "quoni/types.h"

namespace quon_test {

// Decodes a stored stream with the plain codec library, as a client of the compressed data does:
// its frames one after the other (a banded stream ends with its index, a skippable frame).
inline std::vector<unsigned char> decodeStream(kestrin::iface::quoni::BitmapType type,
                                               const unsigned char* stream, std::size_t size,
                                               std::size_t dataSize) {
  std::vector<unsigned char> data(dataSize);
  switch (type) {
    case kestrin::iface::quoni::BitmapType::RAW:
      if (size != dataSize) throw std::runtime_error("raw stream of the wrong size");
      std::memcpy(data.data(), stream, size);
      return data;
    case kestrin::iface::quoni::BitmapType::ZSTD: {
      std::size_t got = ZSTD_decompress(data.data(), data.size(), stream, size);
      if (ZSTD_isError(got) || got != dataSize) throw std::runtime_error("zstd stream is damaged");
      return data;
    }
    case kestrin::iface::quoni::BitmapType::LZ4: {
      LZ4F_dctx* context = nullptr;
      LZ4F_createDecompressionContext(&context, LZ4F_VERSION);
      std::size_t produced = 0, consumed = 0, left = 1;
      while (consumed < size && !LZ4F_isError(left)) {
        std::size_t out = data.size() - produced, in = size - consumed;
        left =
            LZ4F_decompress(context, data.data() + produced, &out, stream + consumed, &in, nullptr);
        if (in + out == 0) break;
        produced += out;
        consumed += in;
      }
      LZ4F_freeDecompressionContext(context);
      if (LZ4F_isError(left) || left != 0 || consumed != size || produced != dataSize) {
        throw std::runtime_error("lz4 stream is damaged");
      }
      return data;
    }
  }
  throw std::runtime_error("unknown type");
}

}  // namespace quon_test
