/*
 * Cuts a fuzz input into the regions of a bitmap file, repairs checksums and stream fields in them
 * on request, and writes them to disk at fixed offsets. ParseInput produces a FileImage,
 * ApplyFixups edits it in place and WriteFileImage stores it, while EncodeInput goes the other
 * way. The repairs depend on their order, because each sum must be taken after the last change to
 * the bytes it covers. No state is kept between calls; it all travels in the FileImage.
 */
#include "file_parser/fuzz_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "format/band_index.h"
#include "format/file_layout.h"

namespace kestrin::fuzz {

namespace layout = dovrel::quon::layout;

namespace {

// Byte offsets into the header block. Get and Put do not check them, so they may be used only once
// ApplyFixups has padded the header to its full size.
constexpr std::size_t kStoredSizeAt = 52;
constexpr std::size_t kDataOffsetAt = 56;
constexpr std::size_t kStreamChecksumAt = 64;
constexpr std::size_t kFlagsAt = 16;
constexpr std::size_t kTypeAt = 20;
constexpr std::size_t kSizeAt = 48;
constexpr std::size_t kWidthAt = 28;  // then height, separations, bits per sample
constexpr std::size_t kThumbnailCountAt = 72;
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kBandIndexSizeAt = 76;
constexpr std::size_t kBandIndexChecksumAt = 80;

// Builds the value byte by byte, lowest first, so neither host byte order nor alignment matters:
// bytes 2c 01 read as a uint16 give 300. The caller must ensure that at + sizeof(T) lies within
// bytes.
template <typename T>
T Get(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= std::uint64_t{bytes[at + i]} << (8 * i);
  return static_cast<T>(bits);
}

// T sets how many bytes are written, which is why callers spell it out. A negative value is
// widened with its sign and then cut, so -1 as an int32 writes four ff bytes.
template <typename T>
void Put(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bytes[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Takes `length` bytes (fewer when the input ends) from the reader's position.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t left() const { return size_ - at_; }
  // Yields 0 once the input is used up, so a length missing from a short input reads as an empty
  // part.
  std::uint8_t byte() { return left() > 0 ? data_[at_++] : 0; }
  std::size_t length16() {
    // The low byte is read in its own statement because the operands of | have no fixed evaluation
    // order. Bytes 34 12 must give 0x1234.
    std::size_t low = byte();
    return low | (std::size_t{byte()} << 8);
  }
  std::vector<std::uint8_t> take(std::size_t length) {
    length = std::min(length, left());
    std::vector<std::uint8_t> bytes(data_ + at_, data_ + at_ + length);
    at_ += length;
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Directory offsets count from the start of the file, while image.thumbnails begins at
// kHeaderSize. With a 4096-byte header, offset 4196 is byte 100 of the area. An entry that points
// outside the area keeps its checksum, so the parser still meets it as the input gave it.
void FixThumbnails(FileImage& image) {
  // The count is arbitrary input; without the cap the loop would read and write past the header
  // block.
  const std::uint32_t count = std::min<std::uint32_t>(
      Get<std::uint32_t>(image.header, kThumbnailCountAt), layout::kMaxThumbnails);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = layout::kThumbnailTableOffset + i * layout::kThumbnailEntrySize;
    const auto offset = Get<std::int64_t>(image.header, entry + 24);
    const auto length = Get<std::int32_t>(image.header, entry + 32);
    const auto area = static_cast<std::int64_t>(image.thumbnails.size());
    if (offset < static_cast<std::int64_t>(layout::kHeaderSize)) continue;
    const std::int64_t start = offset - static_cast<std::int64_t>(layout::kHeaderSize);
    // start > area is tested first, so area - start cannot be negative. For an area of 200 and a
    // start of 100, a length of 100 passes and 101 is skipped.
    if (start > area || length < 0 || length > area - start) continue;
    Put<std::uint64_t>(
        image.header, entry + 40,
        layout::Checksum(image.thumbnails.data() + start, static_cast<std::size_t>(length)));
  }
}

bool Banded(const FileImage& image) {
  const auto version = Get<std::uint16_t>(image.header, kVersionAt);
  return version == layout::kBandedVersion || version == layout::kRowGroupVersion;
}

// The page the header's fields describe, whether or not its checksum holds: what places the
// bands of row groups.
std::optional<layout::PlaneLayout> DescribedLayout(const FileImage& image) {
  iface::quoni::BitmapInfo info;
  info.setWidth(Get<std::int32_t>(image.header, kWidthAt));
  info.setHeight(Get<std::int32_t>(image.header, kWidthAt + 4));
  info.setSeparations(Get<std::int32_t>(image.header, kWidthAt + 8));
  info.setBitsPerSample(Get<std::int32_t>(image.header, kWidthAt + 12));
  info.setSize(Get<std::int32_t>(image.header, kSizeAt));
  return layout::PlaneLayout::Of(info);
}

// The band index's size as the header states it, when the stream holds that many bytes.
std::size_t BandIndexSize(const FileImage& image) {
  // A result of 0 means there is no index to repair; both callers test for it.
  const std::size_t size = Get<std::uint32_t>(image.header, kBandIndexSizeAt);
  return Banded(image) && size <= image.stream.size() ? size : 0;
}

// The index is the tail of the stream, and the frames are taken to lie back to back from its start
// in band order. Stored sizes 10, 20 and 15 put the frames at 0, 10 and 30.
void FixBands(FileImage& image) {
  const std::size_t size = BandIndexSize(image);
  if (size == 0) return;
  std::uint8_t* index = image.stream.data() + image.stream.size() - size;
  auto decoded = layout::DecodeBandIndex(index, size, Get<std::int32_t>(image.header, kSizeAt),
                                         static_cast<std::int64_t>(image.stream.size()),
                                         DescribedLayout(image));
  if (!decoded.index) return;
  std::size_t offset = 0;
  for (layout::Band& band : decoded.index->bands) {
    band.checksum = layout::Checksum(image.stream.data() + offset, band.storedSize);
    offset += band.storedSize;
  }
  // Only checksums have changed, so the new encoding is expected to have the length of the old
  // one, which it overwrites in place.
  const std::vector<std::uint8_t> encoded = layout::EncodeBandIndex(*decoded.index);
  std::copy(encoded.begin(), encoded.end(), index);
}

// Must run after FixBands, since the stream checksum also covers the index bytes at the end of the
// stream. Its seed comes from the type and size fields as the header holds them, mutated or not.
void FixStream(FileImage& image) {
  Put<std::int32_t>(image.header, kStoredSizeAt, static_cast<std::int32_t>(image.stream.size()));
  Put<std::int64_t>(image.header, kDataOffsetAt, layout::kDataOffset);
  Put<std::uint32_t>(image.header, kFlagsAt,
                     Get<std::uint32_t>(image.header, kFlagsAt) | layout::kFlagComplete);
  const auto type =
      static_cast<iface::quoni::BitmapType>(Get<std::uint32_t>(image.header, kTypeAt));
  layout::StreamChecksum checksum(
      layout::StreamSeed(type, Get<std::int32_t>(image.header, kSizeAt)));
  checksum.update(image.stream.data(), image.stream.size());
  Put<std::uint64_t>(image.header, kStreamChecksumAt, checksum.digest());
  if (const std::size_t size = BandIndexSize(image); size > 0) {
    Put<std::uint64_t>(image.header, kBandIndexChecksumAt,
                       layout::Checksum(image.stream.data() + image.stream.size() - size, size));
  }
}

void WriteAll(int fd, const std::vector<std::uint8_t>& bytes, off_t offset,
              const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may store fewer bytes than asked, so the next round resumes at done, both in the
    // buffer and in the file.
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) throw std::system_error(errno, std::generic_category(), "pwrite " + path);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Accepts any input: a part that is cut short simply gets the bytes that are left.
FileImage ParseInput(const std::uint8_t* data, std::size_t size) {
  Reader reader(data, size);
  FileImage image;
  image.flags = reader.byte();
  const std::vector<std::uint8_t> name = reader.take(reader.byte());
  image.name.assign(name.begin(), name.end());
  // A length above the header size is capped without skipping the excess. With 5000 stated, 4096
  // bytes are taken and the two after them become the thumbnail length.
  image.header = reader.take(std::min<std::size_t>(reader.length16(), layout::kHeaderSize));
  image.thumbnails = reader.take(reader.length16());
  image.stream = reader.take(reader.left());
  return image;
}

std::vector<std::uint8_t> EncodeInput(const FileImage& image) {
  const std::size_t nameLength = std::min<std::size_t>(image.name.size(), 255);
  // One allocation for the whole input (which also spares GCC 12 a false -Warray-bounds in the
  // inserts below, see interfaces/gcc_false_positive.h).
  std::vector<std::uint8_t> input;
  // The 6 is one byte of flags, one of name length and two for each of the two 16-bit lengths.
  input.reserve(6 + nameLength + image.header.size() + image.thumbnails.size() +
                image.stream.size());
  input.push_back(image.flags);
  input.push_back(static_cast<std::uint8_t>(nameLength));
  input.insert(input.end(), image.name.begin(),
               image.name.begin() + static_cast<std::ptrdiff_t>(nameLength));
  for (const std::vector<std::uint8_t>* part : {&image.header, &image.thumbnails}) {
    // A longer part is cut to what the two length bytes can state, so that the length and the
    // bytes after it agree.
    const std::size_t length = std::min<std::size_t>(part->size(), 65535);
    input.push_back(static_cast<std::uint8_t>(length & 0xff));
    input.push_back(static_cast<std::uint8_t>(length >> 8));
    input.insert(input.end(), part->begin(), part->begin() + static_cast<std::ptrdiff_t>(length));
  }
  input.insert(input.end(), image.stream.begin(), image.stream.end());
  return input;
}

// Thumbnails, bands and stream all come before the header checksum, because their results are
// stored in the header or feed into values stored there.
void ApplyFixups(FileImage& image) {
  if ((image.flags & (kFixHeaderChecksum | kFixStream | kFixThumbnails | kFixBands)) == 0) return;
  image.header.resize(layout::kHeaderSize, 0);
  if (image.flags & kFixThumbnails) FixThumbnails(image);
  if (image.flags & kFixBands) FixBands(image);
  if (image.flags & kFixStream) FixStream(image);
  if (image.flags & kFixHeaderChecksum) {
    // The sum stops where its own field begins, so storing it does not change what it covers.
    Put<std::uint64_t>(image.header, layout::kHeaderChecksumOffset,
                       layout::Checksum(image.header.data(), layout::kHeaderChecksumOffset));
  }
}

void WriteFileImage(const FileImage& image, const std::string& path) {
  // O_TRUNC drops the bytes of the previous input, which a shorter file would otherwise keep.
  // O_NOFOLLOW makes the open fail if the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  try {
    WriteAll(fd, image.header, 0, path);
    WriteAll(fd, image.thumbnails, static_cast<off_t>(layout::kHeaderSize), path);
    if (!image.stream.empty() || (image.flags & kFixStream)) {
      // Sets the final length first, leaving a hole before the stream. With kFixStream an empty
      // stream still gets a file that reaches kDataOffset, the offset FixStream put in the header.
      if (::ftruncate(fd, layout::kDataOffset + static_cast<off_t>(image.stream.size())) != 0) {
        throw std::system_error(errno, std::generic_category(), "ftruncate " + path);
      }
      WriteAll(fd, image.stream, static_cast<off_t>(layout::kDataOffset), path);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

}  // namespace kestrin::fuzz
