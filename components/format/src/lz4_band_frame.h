#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrin::dovrel::quon {

// Decodes one LZ4 frame that fills frame[0, length) exactly into dst, which it must fill
// exactly, block by block straight into dst: LZ4F_decompress decodes a block whose room in dst
// is smaller than the frame's block size (the last block of every band) into a buffer of its
// own and copies it over, and with linked blocks it takes the block before as an outside
// dictionary, which made loads of LZ4 bands much slower than one frame.
//
// Frames that use what the bands of this format never do (block or content checksums, a
// dictionary id) are not decoded: the result is false and nothing is written, for the caller to
// hand the frame to LZ4F_decompress. Otherwise true once the frame is decoded; a damaged frame,
// one that gives more or fewer bytes than dstSize, or bytes after its end throw DamagedStream
// naming `path`. Never reads outside the frame nor writes outside dst. Thread-safe.
bool DecodeLz4BandFrame(const std::uint8_t* frame, std::size_t length, std::uint8_t* dst,
                        std::size_t dstSize, const std::string& path);

}  // namespace kestrin::dovrel::quon
