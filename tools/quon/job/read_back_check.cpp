/*
 * Computes the checksums that a page's reads are compared with: one over sampled lines of the
 * plain data, one over a stored stream, and the one that a bitmap file's header already holds. The
 * last reads only the header block, so its cost does not grow with the page.
 */
#include "job/read_back_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "format/file_layout.h"

namespace kestrin::dovrel::quon::tool {

std::uint64_t SampledLinesChecksum(const iface::quoni::BitmapInfo& info, const std::uint8_t* page) {
  layout::StreamChecksum checksum;
  if (!info.hasGeometry()) {  // no lines: the whole data
    checksum.update(page, static_cast<std::size_t>(info.getSize()));
    return checksum.digest();
  }
  const auto lineBytes = static_cast<std::size_t>(info.bytesPerLine());
  const auto height = static_cast<std::size_t>(info.getHeight());
  for (std::size_t s = 0; s < static_cast<std::size_t>(info.getSeparations()); ++s) {
    const std::uint8_t* plane = page + s * height * lineBytes;
    for (std::size_t y = 0; y < height; y += kSampledLine) {
      checksum.update(plane + y * lineBytes, lineBytes);
    }
    checksum.update(plane + (height - 1) * lineBytes, lineBytes);
  }
  return checksum.digest();
}

std::uint64_t StoredStreamChecksum(const iface::quoni::BitmapInfo& info, const std::uint8_t* stream,
                                   std::size_t size) {
  // The seed takes the size from info, not the length of the stream.
  layout::StreamChecksum checksum(layout::StreamSeed(info.getType(), info.getSize()));
  checksum.update(stream, size);
  return checksum.digest();
}

std::uint64_t RecordedStreamChecksum(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  layout::HeaderBlock block{};
  const ssize_t got = ::pread(fd, block.data(), block.size(), 0);
  // Saved at once because close() may change errno.
  const int error = errno;
  ::close(fd);
  if (got != static_cast<ssize_t>(block.size())) {
    throw std::runtime_error("cannot read the header of " + path + ": " +
                             (got < 0 ? std::strerror(error) : "the file is shorter"));
  }
  const layout::DecodedHeader decoded = layout::DecodeHeader(block.data(), block.size());
  if (!decoded.header) {
    throw std::runtime_error(path + ": " + layout::ToString(decoded.error));
  }
  return decoded.header->dataChecksum;
}

}  // namespace kestrin::dovrel::quon::tool
