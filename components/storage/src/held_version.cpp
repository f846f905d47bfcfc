/*
 * Snapshots a held file's header block and length, and later puts a file back to that snapshot.
 * Only the header is kept in memory, so restoring cannot rebuild stream or thumbnail bytes; it
 * rereads them in chunks and compares checksums to learn whether they survived.
 */
#include "held_version.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "file_ops.h"

namespace kestrin::dovrel::quon {

namespace {

// Whether [offset, offset + length) of the file has the checksum `expected` (with `seed`).
bool Matches(int fd, std::int64_t offset, std::int64_t length, std::uint64_t seed,
             std::uint64_t expected, const std::string& path) {
  constexpr std::int64_t kChunk = std::int64_t{1} << 20;
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min(length, kChunk)));
  layout::StreamChecksum checksum(seed);
  for (std::int64_t done = 0; done < length;) {
    // A length of 2,500,000 takes two reads of 1,048,576 bytes and a last one of 402,848; a length
    // of 0 reads nothing and compares the seed's own digest.
    const auto take = static_cast<std::size_t>(std::min(length - done, kChunk));
    fileops::ReadFully(fd, offset + done, chunk.data(), take, path);
    checksum.update(chunk.data(), take);
    done += static_cast<std::int64_t>(take);
  }
  return checksum.digest() == expected;
}

}  // namespace

HeldVersion HeldVersion::Read(const std::string& path) {
  fileops::FileDescriptor fd = fileops::OpenFile(path, O_RDONLY);
  HeldVersion version;
  version.length = fileops::FileSize(fd.get(), path);
  // A file shorter than the header block leaves the rest of the block zero.
  const auto length = static_cast<std::size_t>(
      std::min<std::int64_t>(version.length, static_cast<std::int64_t>(version.header.size())));
  fileops::ReadFully(fd.get(), 0, version.header.data(), length, path);
  return version;
}

bool HeldVersion::restore(const std::string& path) const {
  const layout::DecodedHeader decoded = layout::DecodeHeader(header.data(), header.size());
  // Checked before the file is opened, so a snapshot that doesn't decode, or whose stream doesn't
  // end exactly at the file's end, changes nothing on disk.
  if (!decoded.header || length != layout::kDataOffset + decoded.header->storedSize) return false;
  fileops::FileDescriptor fd = fileops::OpenFile(path, O_RDWR);
  fileops::WriteFully(fd.get(), 0, header.data(), header.size(), path);
  fileops::Truncate(fd.get(), length, path);
  if (fileops::FileSize(fd.get(), path) != length) return false;  // the write left it shorter
  const layout::FileHeader& stored = *decoded.header;
  for (const auto& thumbnail : stored.thumbnails) {
    if (!Matches(fd.get(), thumbnail.getOffset(), thumbnail.getStoredSize(), 0,
                 thumbnail.getChecksum(), path)) {
      return false;
    }
  }
  const bool whole =
      Matches(fd.get(), layout::kDataOffset, stored.storedSize,
              layout::StreamSeed(stored.type, stored.size), stored.dataChecksum, path);
  // Closed explicitly so that a failed close throws instead of returning true.
  fd.close(path);
  return whole;
}

}  // namespace kestrin::dovrel::quon
