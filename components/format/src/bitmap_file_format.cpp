/*
 * Stores a bitmap page as a header block, a thumbnail area and, from a fixed data offset, one
 * stream that is a single frame or bands with an index. Data reaches that stream either through
 * writeBitmap, which encodes it, or from a client that writes it itself and then has
 * finishFileWrite check it. Both paths start from the header already in the file, so stored
 * thumbnails survive, and write the header last with the complete flag set. Reads go the other
 * way: soundHeader accepts the header, checkLength compares the file's length, and checksums are
 * compared as the stream passes.
 */
#include "format/bitmap_file_format.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "band_plan.h"
#include "banded_stream.h"
#include "codec.h"
#include "codec_pool.h"
#include "known_streams.h"
#include "stream_io.h"

namespace kestrin::dovrel::quon {

using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;
using iface::quoni::ThumbnailFileInfo;
using iface::quoni::ThumbnailInfo;
using layout::FileHeader;

namespace {

// Stored sizes are kept as int in BitmapInfo, so every stream length is held to this before its
// cast.
constexpr std::int64_t kMaxStoredSize = std::numeric_limits<int>::max();
// Thumbnail pixels are compressed in memory; bound what one may ask for.
constexpr std::size_t kMaxThumbnailPixels = std::size_t{16} << 20;

// The header block of a file, decoded; a file shorter than the block has none.
layout::DecodedHeader readHeader(IStorageFile& file) {
  // Tested first so that the read below does not run past the end. A new, empty file takes this
  // path, and existingOrFreshHeader then gives it a blank header.
  if (file.getSize() < static_cast<std::int64_t>(layout::kHeaderSize)) {
    return {std::nullopt, layout::HeaderError::MAGIC};
  }
  layout::HeaderBlock block;
  file.readAt(0, block.data(), block.size());
  return layout::DecodeHeader(block.data(), block.size());
}

// Replaces the whole block. Callers must therefore start from existingOrFreshHeader, or the
// thumbnail entries already recorded would be lost.
void writeHeader(IStorageFile& file, const FileHeader& header) {
  layout::HeaderBlock block = layout::EncodeHeader(header);
  file.writeAt(0, block.data(), block.size());
}

// The header a file already has (its thumbnails are kept), or a fresh one.
FileHeader existingOrFreshHeader(IStorageFile& file) {
  // Any decoding error counts as having no header, not just a short file; the next writeHeader
  // then replaces the block, and its thumbnail list with it.
  auto decoded = readHeader(file);
  return decoded.header ? *decoded.header : FileHeader{};
}

// Rejects a size that is negative or contradicts the page geometry. Without geometry there is
// nothing to compare, and the stated size stands.
void checkGeometry(const BitmapInfo& info) {
  if (info.getSize() < 0) {
    throw std::invalid_argument("bitmap " + std::to_string(info.getBitmapId()) +
                                ": negative data size " + std::to_string(info.getSize()));
  }
  if (info.hasGeometry() && info.geometrySize() != info.getSize()) {
    throw std::invalid_argument("bitmap " + std::to_string(info.getBitmapId()) + ": data size " +
                                std::to_string(info.getSize()) +
                                " does not match the page geometry (" +
                                std::to_string(info.geometrySize()) + " bytes)");
  }
}

// Gives the first free offset for a thumbnail, rounded up to a multiple of 8. The maximum is taken
// over the whole list, so its order does not matter. An entry at 1000 with 13 bytes ends at 1013,
// and (1013 + 7) / 8 * 8 gives 1016.
std::int64_t endOfThumbnails(const FileHeader& header) {
  std::int64_t end = static_cast<std::int64_t>(layout::kHeaderSize);
  for (const auto& t : header.thumbnails) end = std::max(end, t.getOffset() + t.getStoredSize());
  return (end + 7) / 8 * 8;
}

// The header's record of the stream: one frame, or the bands with their index.
void describeStream(FileHeader& header, std::uint64_t checksum, const StoredBands* bands) {
  // The band fields are overwritten even for a single frame, since the header may still describe
  // an earlier, banded stream of the same file.
  header.dataChecksum = checksum;
  header.bandIndexSize = bands != nullptr ? bands->indexSize : 0;
  header.bandIndexChecksum = bands != nullptr ? bands->indexChecksum : 0;
  header.rowGroups = bands != nullptr && bands->rowGroups;
}

}  // namespace

BitmapFileFormat::BitmapFileFormat(BitmapType type, Banding banding)
    : codec_(CodecFor(type)), banding_(banding) {}

// Constant for every file: the space between the header block and this offset is all that
// thumbnails can use.
int BitmapFileFormat::getBitmapOffset() { return static_cast<int>(layout::kDataOffset); }

bool BitmapFileFormat::supportsThumbnails() { return true; }

int BitmapFileFormat::addThumbnail(BitmapInfo& info, std::vector<ThumbnailFileInfo>& thumbnails) {
  if (thumbnails.size() >= layout::kMaxThumbnails) {
    throw std::runtime_error("bitmap " + std::to_string(info.getBitmapId()) +
                             ": a file holds at most " + std::to_string(layout::kMaxThumbnails) +
                             " thumbnails");
  }
  // One above the highest number in use, so gaps are not refilled: 0 and 3 give 4, and an empty
  // list gives 0. Neither the list nor the file changes here; storeThumbnail does that.
  int next = 0;
  for (const auto& t : thumbnails) next = std::max(next, t.getNumber() + 1);
  return next;
}

// Checks the thumbnail, compresses it in memory and places it behind those already stored. The
// complete flag is left as found; writeBitmap and finishFileWrite set it.
void BitmapFileFormat::storeThumbnail(std::shared_ptr<IStorageFile> file, ThumbnailInfo thumbnail,
                                      BitmapInfo& info,
                                      std::vector<ThumbnailFileInfo>& thumbnails) {
  // A throwaway BitmapInfo, used so that the thumbnail's byte count is computed by the same
  // geometry rule as a page's.
  BitmapInfo geometry;
  geometry.setWidth(thumbnail.getWidth());
  geometry.setHeight(thumbnail.getHeight());
  geometry.setSeparations(thumbnail.getSeparations());
  geometry.setBitsPerSample(thumbnail.getBitsPerSample());
  const auto& pixels = thumbnail.getPixels();
  std::string what = name(*file) + ": thumbnail " + std::to_string(thumbnail.getNumber());
  // The sign is tested before the cast to size_t, which would turn a negative size into a huge
  // one.
  if (thumbnail.getNumber() < 0 || !geometry.hasGeometry() || geometry.geometrySize() < 0 ||
      static_cast<std::size_t>(geometry.geometrySize()) != pixels.size()) {
    throw std::invalid_argument(what + ": number or geometry does not match its " +
                                std::to_string(pixels.size()) + " bytes of pixels");
  }
  // The limit is 16 * 1048576 = 16777216 bytes, which also keeps the cast of the pixel count to
  // int below exact.
  if (pixels.size() > kMaxThumbnailPixels) {
    throw std::invalid_argument(what + ": " + std::to_string(pixels.size()) +
                                " bytes of pixels, at most " + std::to_string(kMaxThumbnailPixels) +
                                " allowed");
  }
  FileHeader header = existingOrFreshHeader(*file);
  if (header.thumbnails.size() >= layout::kMaxThumbnails) {
    throw std::runtime_error(what + ": the file already holds " +
                             std::to_string(layout::kMaxThumbnails) + " thumbnails");
  }
  for (const auto& t : header.thumbnails) {
    if (t.getNumber() == thumbnail.getNumber()) throw std::invalid_argument(what + " is stored");
  }
  (void)info;  // the format of the bitmap's type was chosen by it
  std::vector<std::uint8_t> stored = codec_.compressSmall(pixels.data(), pixels.size());
  std::int64_t offset = endOfThumbnails(header);
  // Kept signed, and compared as signed: with the area full this can be zero or less, and an
  // unsigned comparison would take a negative room for a very large one.
  std::int64_t room = layout::kDataOffset - offset;
  if (static_cast<std::int64_t>(stored.size()) > room) {
    throw std::runtime_error(what + ": " + std::to_string(stored.size()) +
                             " stored bytes do not fit the " + std::to_string(room) +
                             " bytes left in the thumbnail area");
  }
  ThumbnailFileInfo entry;
  entry.setNumber(thumbnail.getNumber());
  entry.setWidth(thumbnail.getWidth());
  entry.setHeight(thumbnail.getHeight());
  entry.setSeparations(thumbnail.getSeparations());
  entry.setBitsPerSample(thumbnail.getBitsPerSample());
  entry.setType(codec_.type());
  entry.setOffset(offset);
  entry.setStoredSize(static_cast<int>(stored.size()));
  entry.setSize(static_cast<int>(pixels.size()));
  // Taken over the compressed bytes, so checkThumbnails can verify an entry without decoding it.
  entry.setChecksum(layout::Checksum(stored.data(), stored.size()));
  // The bytes go in before the header that lists them. If this write fails, the old header still
  // stands, and the earlier thumbnails are untouched because the offset lies behind them.
  file->writeAt(offset, stored.data(), stored.size());
  header.thumbnails.push_back(entry);
  writeHeader(*file, header);
  // The caller's list is replaced by the file's own, new entry included, whatever it held before.
  thumbnails = header.thumbnails;
}

// Reports an unusable description by returning false instead of throwing. With full geometry, the
// size the caller gave is ignored and overwritten by the computed one.
bool BitmapFileFormat::completeInfo(BitmapInfo& info) {
  if (info.getSeparations() < 1 || info.getBitsPerSample() < 1 || info.getBitsPerSample() > 32 ||
      info.getWidth() < 0 || info.getHeight() < 0) {
    return false;
  }
  // Without geometry the size cannot be derived, so the caller's must already be usable; zero is
  // accepted.
  if (!info.hasGeometry()) return info.getSize() >= 0;
  std::int64_t size = info.geometrySize();
  if (size < 0) return false;
  info.setSize(static_cast<int>(size));
  return true;
}

int BitmapFileFormat::getBufferSize(const BitmapInfo& info) {
  checkGeometry(info);
  return info.getSize();
}

// Derives the stored size from the file's length, so the client's stream must be completely
// written by now. A file that ends exactly at the data offset gives a stored size of 0.
void BitmapFileFormat::afterFileWrite(std::shared_ptr<IStorageFile> file, BitmapInfo& info) {
  std::int64_t length = file->getSize();
  std::int64_t stored = length - layout::kDataOffset;
  if (stored < 0 || stored > kMaxStoredSize) {
    throw std::runtime_error(name(*file) + ": a file of " + std::to_string(length) +
                             " bytes holds no stored stream from offset " +
                             std::to_string(layout::kDataOffset) + " of at most " +
                             std::to_string(kMaxStoredSize) + " bytes");
  }
  info.setSizeCompressed(static_cast<int>(stored));
}

void BitmapFileFormat::finishFileWrite(std::shared_ptr<IStorageFile> file, BitmapInfo& info) {
  checkGeometry(info);
  // Must come before the steps below: both the search for a band index and the stream check take
  // the stored size from info.
  afterFileWrite(file, info);
  // A stream as the format stores it (bands and their index, copied or kept by an update that
  // only added thumbnails) stays banded; any other is one frame.
  const std::optional<layout::BandIndex> index =
      codec_.type() == BitmapType::RAW ? std::nullopt : FindClientBandIndex(*file, codec_, info);
  // Throws before the header is touched, so a stream that fails its check is not recorded as
  // complete.
  const std::uint64_t checksum = checkClientStream(*file, info, index);
  FileHeader header = existingOrFreshHeader(*file);
  // The header written below vouches for the thumbnails too, so their bytes are checked again
  // first.
  checkThumbnails(*file, header);
  header.describe(info);
  std::optional<StoredBands> bands;
  if (index) bands = StoredBands::Of(*index, info.getSizeCompressed(), checksum);
  describeStream(header, checksum, bands ? &*bands : nullptr);
  header.flags |= layout::kFlagComplete;
  writeHeader(*file, header);
}

void BitmapFileFormat::writeBitmap(std::shared_ptr<IStorageFile> file, BitmapInfo& info,
                                   const void* data) {
  checkGeometry(info);
  if (info.getType() != codec_.type()) {
    throw std::invalid_argument(name(*file) + ": a " + ToString(info.getType()) +
                                " bitmap given to the " + ToString(codec_.type()) + " format");
  }
  FileHeader header = existingOrFreshHeader(*file);
  const std::uint64_t seed = layout::StreamSeed(codec_.type(), info.getSize());
  const bool pipelined = info.getSize() >= kPipelineThreshold;
  const unsigned threads = threadsFor(info.getSize());
  // RAW gets an empty plan and so takes the single-frame branch below, as does a plan of just one
  // band.
  const BandPlan plan = codec_.type() == BitmapType::RAW
                            ? BandPlan{}
                            : PlanStore(info, banding_.bandBytes, banding_.interleave);
  std::optional<StoredBands> bands;
  std::int64_t written = 0;
  std::uint64_t checksum = 0;
  if (plan.bands.size() > 1) {
    // On several threads the caller writes each frame itself as it comes: handing every band's
    // write to the I/O pool as well cost more in wake-ups than it overlapped (15 stores at once).
    bands = WriteBands(*file, codec_, data, plan, seed, threads, pipelined && threads == 1);
    written = bands->storedSize;
    checksum = bands->checksum;
  } else {
    StreamWriter writer(*file, layout::kDataOffset, seed, pipelined);
    codec_.compress(data, static_cast<std::size_t>(info.getSize()), writer);
    written = writer.written();
    checksum = writer.checksum();
  }
  // The length is known only once the stream has been written, so the limit is tested here, ahead
  // of the cast to int and of the new header.
  if (written > kMaxStoredSize) {
    throw std::runtime_error(name(*file) + ": stored stream of " + std::to_string(written) +
                             " bytes does not fit a 32-bit size");
  }
  // Cuts off what a longer earlier stream left behind; checkLength demands an exact length and
  // would refuse the file otherwise.
  file->truncate(layout::kDataOffset + written);
  info.setSizeCompressed(static_cast<int>(written));
  header.describe(info);
  describeStream(header, checksum, bands ? &*bands : nullptr);
  header.flags |= layout::kFlagComplete;
  writeHeader(*file, header);
  // Lets finishFileWrite accept a copy of this stream in the same process after a checksum pass,
  // without decoding it.
  KnownStreams::Process().remember(
      {codec_.type(), info.getSize(), info.getSizeCompressed(), header.dataChecksum});
}

// Answers from the header alone; neither the file's length nor the stream is examined.
void BitmapFileFormat::readFileInfo(std::shared_ptr<IStorageFile> file, BitmapInfo& info,
                                    std::vector<ThumbnailFileInfo>& thumbnails) {
  FileHeader header = soundHeader(*file);
  header.fill(info);
  thumbnails = header.thumbnails;
}

void BitmapFileFormat::readBitmap(std::shared_ptr<IStorageFile> file, const BitmapInfo& info,
                                  void* data) {
  FileHeader header = soundHeader(*file);
  // The caller's buffer is sized by its description, so a differing size must be refused before
  // anything is decoded into data.
  if (header.size != info.getSize()) {
    throw std::runtime_error(name(*file) + ": holds " + std::to_string(header.size) +
                             " bytes of data, the description " + std::to_string(info.getSize()));
  }
  checkLength(*file, header);
  // Here the checksums of the index and of each frame are what is checked; the whole-stream
  // checksum is not compared on this path.
  if (header.isBanded()) {
    const layout::BandIndex index = ReadBandIndex(*file, codec_, header, name(*file));
    ReadBands(*file, codec_, index, data, threadsFor(header.size), name(*file));
    return;
  }
  StreamReader reader(*file, layout::kDataOffset, header.storedSize,
                      layout::StreamSeed(header.type, header.size));
  codec_.decompress(reader, data, static_cast<std::size_t>(header.size));
  // The checksum is complete only after the stream has been read, so by now data already holds
  // decoded bytes. A caller that gets this exception must discard them.
  if (reader.checksum() != header.dataChecksum) {
    throw std::runtime_error(name(*file) + ": damaged stored stream: checksum mismatch");
  }
}

// Copies the stream as stored, with the index at its end if it is banded, without decoding. The
// buffer must hold info.getSizeCompressed() bytes, which is why that size is compared first.
void BitmapFileFormat::readCompressedBitmap(std::shared_ptr<IStorageFile> file,
                                            const BitmapInfo& info, void* data) {
  FileHeader header = soundHeader(*file);
  if (header.storedSize != info.getSizeCompressed()) {
    throw std::runtime_error(name(*file) + ": holds a stored stream of " +
                             std::to_string(header.storedSize) + " bytes, the description " +
                             std::to_string(info.getSizeCompressed()));
  }
  checkLength(*file, header);
  StreamReader reader(*file, layout::kDataOffset, header.storedSize,
                      layout::StreamSeed(header.type, header.size));
  reader.readAll(data);
  if (reader.checksum() != header.dataChecksum) {
    throw std::runtime_error(name(*file) + ": damaged stored stream: checksum mismatch");
  }
}

bool BitmapFileFormat::verifyFile(std::shared_ptr<IStorageFile> file, BitmapInfo& info) {
  try {
    FileHeader header = soundHeader(*file);
    // Starts as a copy of info, so a field that fill leaves alone compares equal, and only what
    // the header records can differ.
    BitmapInfo stored = info;
    header.fill(stored);
    // A banded stream's bound is that of its frames, which its index checks band by band.
    bool matches = header.bitmapId == info.getBitmapId() && stored == info &&
                   (!stored.hasGeometry() || stored.geometrySize() == header.size) &&
                   (header.isBanded() || header.storedSize <= codec_.storedBound(header.size));
    if (!matches) return false;
    checkLength(*file, header);
    checkThumbnails(*file, header);
    if (header.isBanded()) {
      return BandsMatch(*file, codec_, header, name(*file));
    }
    StreamReader reader(*file, layout::kDataOffset, header.storedSize,
                        layout::StreamSeed(header.type, header.size));
    // The chunks themselves are not used; pulling them through the reader builds up its checksum.
    // A chunk of length 0 marks the end.
    while (reader.next().length > 0) {
    }
    return reader.checksum() == header.dataChecksum;
  } catch (const std::system_error&) {
    // This handler must stay ahead of the next one: std::system_error derives from
    // std::runtime_error, so in the other order a read failure would be reported as a damaged
    // file.
    throw;  // the file could not be read: that says nothing about its content
  } catch (const std::runtime_error&) {
    return false;
  }
}

// A stream that this process compressed or decoded before (the same type, sizes and checksum)
// decodes as it did: one pass over its stored bytes finds it. Any other is decoded whole.
std::uint64_t BitmapFileFormat::checkClientStream(
    IStorageFile& file, const BitmapInfo& info,
    const std::optional<layout::BandIndex>& index) const {
  const std::uint64_t seed = layout::StreamSeed(codec_.type(), info.getSize());
  KnownStreams::Stream stream{codec_.type(), info.getSize(), info.getSizeCompressed(), 0};
  KnownStreams& known = KnownStreams::Process();
  // Type and sizes are compared before anything is read, so a stream that cannot be known does not
  // cost an extra pass over the file.
  if (known.mayContain(stream.type, stream.size, stream.storedSize)) {
    StreamReader reader(file, layout::kDataOffset, stream.storedSize, seed);
    while (reader.next().length > 0) {
    }
    stream.checksum = reader.checksum();
    // On a miss the stream is read a second time below, and the checksum from that pass replaces
    // this one.
    if (known.contains(stream)) return stream.checksum;
  }
  if (index) {
    stream.checksum = CheckClientBands(file, codec_, *index, stream.storedSize, seed);
  } else {
    StreamReader reader(file, layout::kDataOffset, stream.storedSize, seed);
    codec_.validate(reader, static_cast<std::size_t>(stream.size));
    stream.checksum = reader.checksum();
  }
  // Reached only when the check above returned without throwing, so a stream that failed it is not
  // remembered.
  known.remember(stream);
  return stream.checksum;
}

// The threshold is inclusive: a page of exactly parallelFrom bytes already gets the codec threads,
// and one byte less gets a single thread.
unsigned BitmapFileFormat::threadsFor(std::int64_t size) const {
  return size >= static_cast<std::int64_t>(banding_.parallelFrom) ? codecpool::CodecThreads() : 1;
}

// The gate for every read and for verifyFile: the header must decode, be marked complete and have
// this format's type. finishFileWrite cannot use it, because its file may not be complete yet.
FileHeader BitmapFileFormat::soundHeader(IStorageFile& file) const {
  auto decoded = readHeader(file);
  if (!decoded.header) throw std::runtime_error(name(file) + ": " + ToString(decoded.error));
  if (!decoded.header->isComplete()) {
    throw std::runtime_error(name(file) + ": the file was never completed");
  }
  if (decoded.header->type != codec_.type()) {
    throw std::runtime_error(name(file) + ": holds a " + ToString(decoded.header->type) +
                             " bitmap, not " + ToString(codec_.type()));
  }
  return *decoded.header;
}

// The length must match exactly, so trailing bytes are refused just like a truncated stream.
void BitmapFileFormat::checkLength(IStorageFile& file, const FileHeader& header) const {
  std::int64_t expected = layout::kDataOffset + header.storedSize;
  std::int64_t length = file.getSize();
  if (length != expected) {
    throw std::runtime_error(name(file) + ": file of " + std::to_string(length) +
                             " bytes, its header describes " + std::to_string(expected));
  }
}

// Compares the stored bytes with the checksums that storeThumbnail recorded, and throws at the
// first mismatch. No pixels are decoded, and one buffer is reused for all entries.
void BitmapFileFormat::checkThumbnails(IStorageFile& file, const FileHeader& header) const {
  std::vector<std::uint8_t> stored;
  for (const auto& t : header.thumbnails) {
    stored.resize(static_cast<std::size_t>(t.getStoredSize()));
    file.readAt(t.getOffset(), stored.data(), stored.size());
    if (layout::Checksum(stored.data(), stored.size()) != t.getChecksum()) {
      throw std::runtime_error(name(file) + ": thumbnail " + std::to_string(t.getNumber()) +
                               " is damaged");
    }
  }
}

std::string BitmapFileFormat::name(IStorageFile& file) const {
  return file.getPath() + " (" + ToString(codec_.type()) + ")";
}

}  // namespace kestrin::dovrel::quon
