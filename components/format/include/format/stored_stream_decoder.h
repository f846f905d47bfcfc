#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/stream_source.h"
#include "quoni/bitmap_info.h"

namespace kestrin::dovrel::quon {

// Where next() put a piece of the planar data: bytes [offset, offset + length) of the page.
struct DecodedPiece {
  std::int64_t offset = 0;
  std::size_t length = 0;  // 0: the stream is decoded to its end and every check held
};

// Decodes a stored stream of the bitmap format (README.md of the format component) into the
// planar data of its bitmap, a piece at a time into buffers the caller gives, with the checks of
// a load: RAW data as it is; one zstd or LZ4 frame (layout version 1), which must give exactly
// the data size; a banded stream (versions 2 and 3), whose band index is checked as a load
// checks it (well formed, the data and stream accounted for exactly, rows of row groups placed
// inside the page) and each band's frame against its checksum before it is decoded to exactly
// its band. Interleaved bands come out planar, so every stream decodes to the page a load gives.
//
// Memory stays small whatever the page: the stream is read in pieces of 128 KiB (each band's
// frame twice: for its checksum, then to decode it), an interleaved band passes through a buffer
// of about 256 KiB, and the decoder writes only into the caller's buffers. Pieces come in the
// order of the stream: the planar data in order, except that the bands of row groups (version 3)
// give each group's rows of every separation before the next group.
//
// Damage throws std::runtime_error naming the source ("PATH: damaged stored stream: CAUSE", or
// the header's or the band index's fault), as soon as it shows: pieces already handed out are
// only known to be right once next() has returned length 0. Read errors of the source pass
// through. One thread uses a decoder; the source must outlive it.
class StoredStreamDecoder {
 public:
  // The stored stream alone (the window of an open(READ_COMPRESSED), the bytes a FileInfo
  // locates, a thumbnail's stored bytes): all of `stream` is the stored stream of a bitmap that
  // `info` describes (its type, data size and, for a stream with interleaved bands, geometry).
  // A banded stream is found by the index at its end; there is no header to check it against.
  StoredStreamDecoder(IStreamSource& stream, const iface::quoni::BitmapInfo& info);
  // A whole bitmap file (what a FileInfo names): its header must decode, be complete and
  // describe the file's length; the band index must match the header's checksum and order, and
  // the stream the header's checksum. info() is the header's description. Throws
  // std::runtime_error naming the source when the header does not hold.
  static StoredStreamDecoder OfBitmapFile(IStreamSource& file);

  StoredStreamDecoder(StoredStreamDecoder&&) noexcept;
  StoredStreamDecoder& operator=(StoredStreamDecoder&&) noexcept;
  ~StoredStreamDecoder();

  const iface::quoni::BitmapInfo& info() const;
  // Decodes the next piece into buffer[0, capacity) (capacity > 0) and says where it lies.
  DecodedPiece next(std::uint8_t* buffer, std::size_t capacity);

 private:
  struct State;
  explicit StoredStreamDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Decodes a whole stored stream into out, which holds exactly info.getSize() bytes.
void DecodeStoredStream(IStreamSource& stream, const iface::quoni::BitmapInfo& info,
                        std::uint8_t* out);

}  // namespace kestrin::dovrel::quon
