#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec.h"
#include "format/band_index.h"

namespace kestrin::dovrel::quon {

// The frames of interleaved bands (format/band_index.h): the rows of a row group of every
// separation, interleaved sample by sample, as one frame of the type's codec. They are coded a
// piece at a time through a small buffer of the calling thread (band_interleave.h), never a copy
// of the band. Thread-safe.

// Compresses rows [firstRow, firstRow + rows) of the planar page interleaved into one frame in
// dst, which holds codec.piecesBound of the band's size; returns the frame's length.
std::size_t CompressInterleavedBand(const Codec& codec, const std::uint8_t* page,
                                    const layout::PlaneLayout& layout, std::int64_t firstRow,
                                    std::int64_t rows, std::uint8_t* dst, std::size_t capacity);

// Decodes the frame of an interleaved band, frame[0, length) exactly, into its rows of the
// planar page. A frame that is damaged, gives more or fewer bytes than the band, or has bytes
// after its end throws DamagedStream naming `path`; never writes outside the band's rows.
void DecodeInterleavedBand(const Codec& codec, const std::uint8_t* frame, std::size_t length,
                           const layout::PlaneLayout& layout, const layout::PlacedBand& band,
                           std::uint8_t* page, const std::string& path);

}  // namespace kestrin::dovrel::quon
