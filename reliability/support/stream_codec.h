#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quoni/types.h"

namespace kestrin::reliability {

// The stored stream of a bitmap type made with the plain libraries, as a client that writes a
// bitmap's file itself does: one zstd frame, one LZ4 frame, or the data as it is. Thread-safe.
std::vector<std::uint8_t> EncodeStream(iface::quoni::BitmapType type, const std::uint8_t* data,
                                       std::size_t size);
// Decodes a whole stored stream of data without a geometry into exactly `size` bytes with the
// format's decoder (format/stored_stream_decoder.h), as a client that reads a bitmap's stream
// does; throws std::runtime_error when the stream is damaged, decodes to another size or has bytes
// after its frames.
std::vector<std::uint8_t> DecodeStream(iface::quoni::BitmapType type, const std::uint8_t* stream,
                                       std::size_t length, std::size_t size);

}  // namespace kestrin::reliability
