#pragma once

#include <vector>

#include "format/stored_stream_decoder.h"
#include "quoni/bitmap_info.h"

namespace quon_test {

// Decodes a stored stream as a client of the compressed data does, with the format's published
// decoder: a READ_COMPRESSED window of the bitmap `info` describes (its type, size and geometry).
inline std::vector<unsigned char> decodeStream(const kestrin::iface::quoni::BitmapInfo& info,
                                               const unsigned char* stream, std::size_t size) {
  std::vector<unsigned char> data(static_cast<std::size_t>(info.getSize()));
  kestrin::dovrel::quon::MemoryStreamSource source(stream, size, "the stored stream");
  kestrin::dovrel::quon::DecodeStoredStream(source, info, data.data());
  return data;
}

// The same for a stream of data without a geometry (a thumbnail's stored bytes, opaque data).
inline std::vector<unsigned char> decodeStream(kestrin::iface::quoni::BitmapType type,
                                               const unsigned char* stream, std::size_t size,
                                               std::size_t dataSize) {
  kestrin::iface::quoni::BitmapInfo info;
  info.setType(type);
  info.setSize(static_cast<int>(dataSize));
  return decodeStream(info, stream, size);
}

}  // namespace quon_test
