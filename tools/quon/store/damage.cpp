/*
 * Explains in words what is wrong with a bitmap file, returning the first check that fails. The
 * checks run from the outside in, since each relies on the one before: the length, the header, the
 * thumbnails, the stored data and last the band index. An exception on the way becomes the answer
 * too.
 */
#include "store/damage.h"

#include <algorithm>
#include <vector>

#include "format/band_index.h"
#include "format/file_layout.h"

namespace kestrin::dovrel::quon::tool {

namespace layout = quon::layout;

namespace {

// Reads the stored data in pieces of 1 MiB, so memory use does not grow with the file: 2.5 MiB
// takes two full pieces and a half one. The checksum is seeded from the header's type and size, so
// the header must be decoded first.
bool StreamMatches(IStorageFile& file, const layout::FileHeader& header) {
  layout::StreamChecksum checksum(layout::StreamSeed(header.type, header.size));
  std::vector<std::uint8_t> piece(std::size_t{1} << 20);
  for (std::int64_t done = 0; done < header.storedSize;) {
    const auto length =
        static_cast<std::size_t>(std::min<std::int64_t>(header.storedSize - done, piece.size()));
    file.readAt(header.dataOffset + done, piece.data(), length);
    checksum.update(piece.data(), length);
    done += static_cast<std::int64_t>(length);
  }
  return checksum.digest() == header.dataChecksum;
}

}  // namespace

std::string DiagnoseDamage(IStorageFile& file) {
  try {
    const std::int64_t length = file.getSize();
    if (length < static_cast<std::int64_t>(layout::kHeaderSize)) {
      return "truncated: " + std::to_string(length) + " bytes, shorter than its header";
    }
    layout::HeaderBlock block{};
    file.readAt(0, block.data(), block.size());
    const layout::DecodedHeader decoded = layout::DecodeHeader(block.data(), block.size());
    if (!decoded.header)
      return "its header does not decode (" + layout::ToString(decoded.error) + ")";
    const layout::FileHeader& header = *decoded.header;
    if (!header.isComplete()) return "the file was never completed";
    // The file must end exactly where the stored data does; missing and surplus bytes are both
    // reported.
    const std::int64_t expected = header.dataOffset + header.storedSize;
    if (length != expected) {
      return "file of " + std::to_string(length) + " bytes, its header describes " +
             std::to_string(expected);
    }
    for (const auto& thumbnail : header.thumbnails) {
      std::vector<std::uint8_t> stored(static_cast<std::size_t>(thumbnail.getStoredSize()));
      file.readAt(thumbnail.getOffset(), stored.data(), stored.size());
      if (layout::Checksum(stored.data(), stored.size()) != thumbnail.getChecksum()) {
        return "thumbnail " + std::to_string(thumbnail.getNumber()) + " fails its checksum";
      }
    }
    if (!StreamMatches(file, header)) return "the stored data fails its checksum";
    if (header.isBanded()) {
      std::vector<std::uint8_t> index(header.bandIndexSize);
      // The index is the tail of the stored data: with data at 4096, 1000 bytes stored and an
      // index of 200, it starts at 4896.
      file.readAt(header.dataOffset + header.storedSize - header.bandIndexSize, index.data(),
                  index.size());
      if (layout::Checksum(index.data(), index.size()) != header.bandIndexChecksum) {
        return "its band index fails its checksum";
      }
      iface::quoni::BitmapInfo info;
      header.fill(info);
      // A matching checksum only shows that the bytes are unchanged; decoding also holds them
      // against the sizes and the plane layout.
      const auto bands = layout::DecodeBandIndex(index.data(), index.size(), header.size,
                                                 header.storedSize, layout::PlaneLayout::Of(info));
      if (!bands.index) return "its " + bands.error;
    }
    // A file that passes every check ends here as well, so this text names no particular damage.
    return "it does not match its description";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace kestrin::dovrel::quon::tool
