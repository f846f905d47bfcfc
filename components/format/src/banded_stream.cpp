#include "banded_stream.h"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "band_buffer.h"
#include "band_probe.h"
#include "codec_pool.h"
#include "interfaces/thread_annotations.h"
#include "interleaved_band.h"
#include "io_queue.h"
#include "stream_io.h"

namespace kestrin::dovrel::quon {

using layout::Band;
using layout::BandIndex;
using layout::FileHeader;
using layout::PlacedBand;

namespace {

std::vector<std::uint8_t> ReadBytes(IStorageFile& file, std::int64_t offset, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  file.readAt(offset, bytes.data(), length);
  return bytes;
}

// Each band's frame must fit what its data can give, so no band asks for a larger buffer than
// a store of it would have used.
std::string OversizedFrame(const Codec& codec, const BandIndex& index) {
  for (std::size_t i = 0; i < index.bands.size(); ++i) {
    const Band& band = index.bands[i];
    if (band.storedSize > codec.frameBound(band.dataSize)) {
      return "band " + std::to_string(i) + " has a frame of " + std::to_string(band.storedSize) +
             " bytes, more than " + std::to_string(band.dataSize) + " bytes of data can give";
    }
  }
  return {};
}

// Checks a stream as its bytes go by, in order and in pieces of any size: each band's frame
// against its checksum in the index, and the frame's header against the band's data size
// where the header records it. One thread uses it.
class BandCheck {
 public:
  BandCheck(const Codec& codec, const BandIndex& index) : codec_(codec), bands_(index.placed()) {}

  void update(const std::uint8_t* data, std::size_t length) {
    while (length > 0 && current_ < bands_.size()) {
      const PlacedBand& band = bands_[current_];
      const std::int64_t end = band.storedOffset + band.band.storedSize;
      const auto piece = static_cast<std::size_t>(
          std::min<std::int64_t>(end - position_, static_cast<std::int64_t>(length)));
      const std::size_t taken = std::min(piece, head_.size() - headLength_);
      std::copy(data, data + taken, head_.begin() + static_cast<std::ptrdiff_t>(headLength_));
      headLength_ += taken;
      checksum_->update(data, piece);
      data += piece;
      length -= piece;
      position_ += static_cast<std::int64_t>(piece);
      if (position_ == end) finishBand(band.band);
    }
  }
  // Every band was seen whole and matched.
  bool allMatch() const { return current_ == bands_.size() && mismatches_ == 0; }

 private:
  void finishBand(const Band& band) {
    const std::int64_t recorded = codec_.frameContentSize(head_.data(), headLength_);
    const bool headMatches = recorded == Codec::kUnknownContent || recorded == band.dataSize;
    if (checksum_->digest() != band.checksum || !headMatches) ++mismatches_;
    checksum_ = std::make_unique<layout::StreamChecksum>();
    headLength_ = 0;
    ++current_;
  }

  const Codec& codec_;
  std::vector<PlacedBand> bands_;
  std::size_t current_ = 0;
  std::int64_t position_ = 0;
  std::size_t mismatches_ = 0;
  std::array<std::uint8_t, Codec::kFrameHeadBytes> head_{};
  std::size_t headLength_ = 0;
  std::unique_ptr<layout::StreamChecksum> checksum_ = std::make_unique<layout::StreamChecksum>();
};

}  // namespace

StoredBands StoredBands::Of(const BandIndex& index, std::int64_t storedSize,
                            std::uint64_t checksum) {
  const std::vector<std::uint8_t> encoded = layout::EncodeBandIndex(index);
  return {storedSize, checksum, static_cast<std::uint32_t>(encoded.size()),
          layout::Checksum(encoded.data(), encoded.size()), index.rowGroups};
}

namespace {

// Which row groups of a plan a store interleaves, each decided once, by the first band of the
// group that asks (its band of separation 0, which planar order puts first; a band of another
// separation that comes while the decision is made waits for it). Thread-safe.
class GroupForms {
 public:
  GroupForms(const BandPlan& plan, const std::uint8_t* page)
      : plan_(plan), page_(page), decided_(plan.groups.size()), interleaved_(plan.groups.size()) {}

  bool interleaved(const PlannedBand& band) {
    if (plan_.groups.empty()) return false;
    std::call_once(decided_[band.group], [this, &band] {
      const BandPlan::Rows& rows = plan_.groups[band.group];
      interleaved_[band.group] = plan_.interleave == codec::InterleavePolicy::ALWAYS ||
                                 InterleavingPays(page_, *plan_.layout, rows.first, rows.count);
    });
    return interleaved_[band.group];
  }

 private:
  const BandPlan& plan_;
  const std::uint8_t* page_;
  std::deque<std::once_flag> decided_;
  std::vector<char> interleaved_;  // written once under its flag
};

}  // namespace

StoredBands WriteBands(IStorageFile& file, const Codec& codec, const void* data,
                       const BandPlan& plan, std::uint64_t seed, unsigned threads, bool pipelined) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  GroupForms forms(plan, bytes);
  // One entry per planned band; a band of an interleaved group but its first has no frame.
  std::vector<std::optional<layout::Band>> entries(plan.bands.size());
  std::vector<std::unique_ptr<BandBuffer>> frames(plan.bands.size());
  StreamWriter writer(file, layout::kDataOffset, seed, pipelined);
  // The band threads compress into buffers of their own and checksum their frames; the caller
  // writes them in order. Pipelined, the file's I/O pool writes and checksums each (the stream,
  // the frame) while the caller compresses the bands after it.
  codecpool::RunBands(
      plan.bands.size(), threads,
      [&](std::size_t i) {
        const PlannedBand& band = plan.bands[i];
        std::unique_ptr<BandBuffer> frame;
        std::size_t length = 0;
        layout::Band entry{band.dataSize, 0, 0, layout::BandForm::PLANAR};
        if (forms.interleaved(band)) {
          if (band.separation != 0) return;
          const BandPlan::Rows& rows = plan.groups[band.group];
          entry.dataSize = static_cast<std::uint32_t>(band.dataSize * plan.layout->separations);
          entry.form = layout::BandForm::INTERLEAVED;
          frame = BandBuffer::Take(codec.piecesBound(entry.dataSize));
          length = CompressInterleavedBand(codec, bytes, *plan.layout, rows.first, rows.count,
                                           frame->data(), frame->capacity());
        } else {
          frame = BandBuffer::Take(codec.frameBound(band.dataSize));
          length = codec.compressFrame(bytes + band.dataOffset, band.dataSize, frame->data(),
                                       frame->capacity());
        }
        entry.storedSize = static_cast<std::uint32_t>(length);
        entry.checksum = pipelined ? 0 : layout::Checksum(frame->data(), length);
        entries[i] = entry;
        frames[i] = std::move(frame);
      },
      [&](std::size_t i) {
        if (!entries[i]) return;
        writer.write(std::shared_ptr<BandBuffer>(std::move(frames[i])), entries[i]->storedSize,
                     pipelined ? &entries[i]->checksum : nullptr);
      });
  writer.finish();  // every frame written, and checksummed
  BandIndex index;
  for (const std::optional<layout::Band>& entry : entries) {
    if (!entry) continue;
    index.bands.push_back(*entry);
    index.rowGroups = index.rowGroups || entry->form == layout::BandForm::INTERLEAVED;
  }
  // The index goes the frames' way, so that the checksum takes it after them.
  const std::vector<std::uint8_t> encoded = layout::EncodeBandIndex(index);
  std::shared_ptr<BandBuffer> indexBuffer = BandBuffer::Take(encoded.size());
  std::copy(encoded.begin(), encoded.end(), indexBuffer->data());
  writer.write(std::move(indexBuffer), encoded.size());
  writer.finish();
  return {writer.written(), writer.checksum(), static_cast<std::uint32_t>(encoded.size()),
          layout::Checksum(encoded.data(), encoded.size()), index.rowGroups};
}

void CheckFrameBounds(const Codec& codec, const BandIndex& index, const std::string& name) {
  if (std::string oversized = OversizedFrame(codec, index); !oversized.empty()) {
    throw std::runtime_error(name + ": damaged band index: " + oversized);
  }
}

BandIndex CheckedBandIndex(const std::uint8_t* bytes, const Codec& codec, const FileHeader& header,
                           const std::string& name) {
  if (layout::Checksum(bytes, header.bandIndexSize) != header.bandIndexChecksum) {
    throw std::runtime_error(name + ": damaged band index: checksum mismatch");
  }
  iface::quoni::BitmapInfo info;
  header.fill(info);
  auto decoded = layout::DecodeBandIndex(bytes, header.bandIndexSize, header.size,
                                         header.storedSize, layout::PlaneLayout::Of(info));
  if (!decoded.index) throw std::runtime_error(name + ": damaged " + decoded.error);
  if (decoded.index->rowGroups != header.rowGroups) {
    throw std::runtime_error(name +
                             ": damaged band index: its order is not that of layout version " +
                             std::to_string(header.version()));
  }
  CheckFrameBounds(codec, *decoded.index, name);
  return std::move(*decoded.index);
}

BandIndex ReadBandIndex(IStorageFile& file, const Codec& codec, const FileHeader& header,
                        const std::string& name) {
  const std::vector<std::uint8_t> bytes = ReadBytes(
      file, layout::kDataOffset + header.storedSize - header.bandIndexSize, header.bandIndexSize);
  return CheckedBandIndex(bytes.data(), codec, header, name);
}

namespace {

// Decodes one band's frame, checked already, into its place in the planar data.
void DecodeBand(const Codec& codec, const std::uint8_t* frame, const PlacedBand& band,
                const BandIndex& index, std::uint8_t* out, const std::string& path) {
  if (band.band.form == layout::BandForm::INTERLEAVED) {
    DecodeInterleavedBand(codec, frame, band.band.storedSize, *index.layout, band, out, path);
  } else {
    codec.decompressFrame(frame, band.band.storedSize, out + band.dataOffset, band.band.dataSize,
                          path);
  }
}

// ReadBands on the caller alone for a large page: the file's I/O pool reads and checksums the
// next bands into buffers of their own while the caller decodes the one before (kAhead at a
// time), as a stream of one frame is read.
void ReadBandsAhead(IStorageFile& file, const Codec& codec, const BandIndex& index,
                    const std::vector<PlacedBand>& bands, std::uint8_t* out,
                    const std::string& name) {
  constexpr std::size_t kAhead = 3;
  std::vector<std::unique_ptr<BandBuffer>> frames(bands.size());
  std::vector<std::uint64_t> checksums(bands.size());
  IoQueue io;
  const auto readAhead = [&](std::size_t i) {
    if (i >= bands.size()) return;
    frames[i] = BandBuffer::Take(bands[i].band.storedSize);
    io.submit([&file, &bands, &frames, &checksums, i] {
      file.readAt(layout::kDataOffset + bands[i].storedOffset, frames[i]->data(),
                  bands[i].band.storedSize);
      checksums[i] = layout::Checksum(frames[i]->data(), bands[i].band.storedSize);
    });
  };
  for (std::size_t i = 0; i < kAhead; ++i) readAhead(i);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    io.waitFor(i + 1);
    const PlacedBand& band = bands[i];
    if (checksums[i] != band.band.checksum) {
      throw std::runtime_error(name + ": damaged stored stream: band " + std::to_string(i) +
                               " fails its checksum");
    }
    DecodeBand(codec, frames[i]->data(), band, index, out, file.getPath());
    frames[i].reset();
    readAhead(i + kAhead);
  }
}

}  // namespace

void ReadBands(IStorageFile& file, const Codec& codec, const BandIndex& index, void* data,
               unsigned threads, const std::string& name) {
  auto* out = static_cast<std::uint8_t*>(data);
  const std::vector<PlacedBand> bands = index.placed();
  const std::string path = file.getPath();
  std::int64_t size = 0;
  for (const layout::Band& band : index.bands) size += band.dataSize;
  if (threads == 1 && size >= kPipelineThreshold) {
    ReadBandsAhead(file, codec, index, bands, out, name);
    return;
  }
  Mutex fileMutex;  // the file has one user at a time: the band threads read in turn
  codecpool::RunBands(bands.size(), threads, [&](std::size_t i) {
    const PlacedBand& band = bands[i];
    std::uint8_t* frame = ThreadFrameBuffer(band.band.storedSize);
    {
      Locked lock(fileMutex);
      file.readAt(layout::kDataOffset + band.storedOffset, frame, band.band.storedSize);
    }
    if (layout::Checksum(frame, band.band.storedSize) != band.band.checksum) {
      throw std::runtime_error(name + ": damaged stored stream: band " + std::to_string(i) +
                               " fails its checksum");
    }
    DecodeBand(codec, frame, band, index, out, path);
  });
}

bool BandsMatch(IStorageFile& file, const Codec& codec, const FileHeader& header,
                const std::string& name) {
  StreamReader reader(file, layout::kDataOffset, header.storedSize,
                      layout::StreamSeed(header.type, header.size));
  std::optional<BandIndex> index;
  auto chunk = reader.next();
  // A stream of one chunk came whole with its index, in one read: no read of the index first.
  if (chunk.length == static_cast<std::size_t>(header.storedSize)) {
    index = CheckedBandIndex(chunk.data + chunk.length - header.bandIndexSize, codec, header, name);
  } else {
    index = ReadBandIndex(file, codec, header, name);
  }
  BandCheck bands(codec, *index);
  for (; chunk.length > 0; chunk = reader.next()) bands.update(chunk.data, chunk.length);
  return reader.checksum() == header.dataChecksum && bands.allMatch();
}

std::optional<BandIndex> FindBandIndex(const StreamRead& read, const Codec& codec,
                                       const iface::quoni::BitmapInfo& info) {
  const std::int64_t storedSize = info.getSizeCompressed();
  if (storedSize < static_cast<std::int64_t>(BandIndex::BandIndexSize(1))) return std::nullopt;
  std::uint8_t footer[layout::kBandFooterSize];
  read(storedSize - static_cast<std::int64_t>(layout::kBandFooterSize), footer, sizeof footer);
  const std::uint32_t size = layout::BandIndexSizeInFooter(footer);
  if (!layout::PlausibleBandIndexSize(size) || size > storedSize) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  read(storedSize - size, bytes.data(), size);
  auto decoded = layout::DecodeBandIndex(bytes.data(), bytes.size(), info.getSize(), storedSize,
                                         layout::PlaneLayout::Of(info));
  if (!decoded.index || !OversizedFrame(codec, *decoded.index).empty()) return std::nullopt;
  return decoded.index;
}

std::optional<BandIndex> FindClientBandIndex(IStorageFile& file, const Codec& codec,
                                             const iface::quoni::BitmapInfo& info) {
  return FindBandIndex(
      [&file](std::int64_t offset, void* dst, std::size_t length) {
        file.readAt(layout::kDataOffset + offset, dst, length);
      },
      codec, info);
}

std::uint64_t CheckClientBands(IStorageFile& file, const Codec& codec, const BandIndex& index,
                               std::int64_t storedSize, std::uint64_t seed) {
  for (const PlacedBand& band : index.placed()) {
    StreamReader reader(file, layout::kDataOffset + band.storedOffset, band.band.storedSize, 0);
    codec.validate(reader, band.band.dataSize);
    if (reader.checksum() != band.band.checksum) {
      throw DamagedStream(file.getPath(), "a band fails its checksum");
    }
  }
  StreamReader whole(file, layout::kDataOffset, storedSize, seed);
  while (whole.next().length > 0) {
  }
  return whole.checksum();
}

}  // namespace kestrin::dovrel::quon
