#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "quoni/types.h"

namespace kestrin::dovrel::quon::tool {

// Receives decoded bytes in order, a piece at a time.
using DecodedSink = std::function<void(const std::uint8_t* data, std::size_t length)>;

// Decodes a stored stream of a bitmap type (the bytes as they are for RAW; for ZSTD and LZ4 one
// frame, or the frames of a banded stream one after the other with the skippable frame of its
// index passed over) and hands the decoded bytes to sink in pieces of at most 1 MiB. Throws
// std::runtime_error naming the type and the cause when the stream is corrupt, when it does not
// decode to exactly expectedSize bytes, or when it ends inside a frame. Never writes more than
// expectedSize bytes to the sink. Thread-safe: each call has its own decoder state.
void DecodeStream(iface::quoni::BitmapType type, std::span<const std::uint8_t> stream,
                  std::size_t expectedSize, const DecodedSink& sink);

// Hands out the stored stream a chunk at a time; an empty chunk ends it.
using StreamSource = std::function<std::span<const std::uint8_t>()>;

// The same, with the stream read a chunk at a time, so a stream of any size is checked in two
// small buffers (the chunk and a 1 MiB piece of output).
void DecodeStream(iface::quoni::BitmapType type, const StreamSource& source,
                  std::size_t expectedSize, const DecodedSink& sink);

// The content size that the frame header at the start of a stream records, where the codec
// records one (zstd, LZ4 with the content-size flag); nothing when it records none. The first
// frame of a banded stream holds its first band only.
std::optional<std::uint64_t> RecordedContentSize(iface::quoni::BitmapType type,
                                                 std::span<const std::uint8_t> start);

// The same, into out, which holds exactly `size` bytes.
void DecodeStreamInto(iface::quoni::BitmapType type, std::span<const std::uint8_t> stream,
                      std::uint8_t* out, std::size_t size);

}  // namespace kestrin::dovrel::quon::tool
