#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "band_plan.h"
#include "codec.h"
#include "format/band_index.h"
#include "format/file_layout.h"
#include "storage/i_storage_file.h"

namespace kestrin::dovrel::quon {

// The banded stored stream of a page (format/band_index.h): its frames coded on several
// threads of the codec pool (codec_pool.h), straight from and into the page's memory. The file
// is used by one thread at a time (IStorageFile): the caller writes every frame, and the band
// threads read theirs one after another under a lock of the transfer. Failures throw
// std::runtime_error naming the file (std::system_error for the file's own errors).

// What a banded store wrote: the stream's length and checksum, and its index.
struct StoredBands {
  std::int64_t storedSize = 0;
  std::uint64_t checksum = 0;  // of the whole stream, seeded as the header says
  std::uint32_t indexSize = 0;
  std::uint64_t indexChecksum = 0;
  bool rowGroups = false;  // the index's order: the header's layout version 3

  // The record of a stream of storedSize bytes with this checksum that ends with the index.
  static StoredBands Of(const layout::BandIndex& index, std::int64_t storedSize,
                        std::uint64_t checksum);
};

// Compresses the page, band after band of the plan, on up to `threads` threads and writes the
// frames and then the index from the file's data offset, checksumming the stream as it goes.
// Each row group the plan may interleave is decided as its first band is coded (the plan's
// policy; PROBED asks band_probe.h); an interleaved group is coded from its rows of every
// separation as one band in the place of its first. With `pipelined`, the writes run on the file
// I/O pool (stream_io.h), else on the caller.
StoredBands WriteBands(IStorageFile& file, const Codec& codec, const void* data,
                       const BandPlan& plan, std::uint64_t seed, unsigned threads, bool pipelined);

// The index of a banded file, read from the end of its stream and checked against the header
// (its size, checksum and order, the data and stored sizes, the page's geometry) and the codec
// (no frame larger than its band can give). Throws naming the file when it does not hold.
layout::BandIndex ReadBandIndex(IStorageFile& file, const Codec& codec,
                                const layout::FileHeader& header, const std::string& name);
// The same check of an index already read.
layout::BandIndex CheckedBandIndex(const std::uint8_t* bytes, const Codec& codec,
                                   const layout::FileHeader& header, const std::string& name);
// Throws naming `name` when a band's frame is larger than its data can give.
void CheckFrameBounds(const Codec& codec, const layout::BandIndex& index, const std::string& name);

// Reads and decodes every band into data (header.size bytes) on up to `threads` threads, each
// frame checked against its checksum in the index first.
void ReadBands(IStorageFile& file, const Codec& codec, const layout::BandIndex& index, void* data,
               unsigned threads, const std::string& name);

// Whether the stream matches the header's checksum, every frame its checksum in the index (read
// and checked as ReadBandIndex does; throws as it does) and every frame header that records its
// content size the band's data size: one pass over the stored bytes, no decoding. A stream of
// one chunk (stream_io.h) is read once, its index with it.
bool BandsMatch(IStorageFile& file, const Codec& codec, const layout::FileHeader& header,
                const std::string& name);

// The index that a stream a client wrote ends with, if it ends with one that fits it (a stream
// of info.getSizeCompressed() bytes giving the data that info describes); nothing for a stream
// of one frame.
std::optional<layout::BandIndex> FindClientBandIndex(IStorageFile& file, const Codec& codec,
                                                     const iface::quoni::BitmapInfo& info);
// The same of a stream that `read(offset, dst, length)` reads, offsets from its start.
using StreamRead = std::function<void(std::int64_t offset, void* dst, std::size_t length)>;
std::optional<layout::BandIndex> FindBandIndex(const StreamRead& read, const Codec& codec,
                                               const iface::quoni::BitmapInfo& info);

// Checks a banded stream a client wrote: every frame matches its checksum and decodes to
// exactly its band (decoded a piece at a time, into no more than a small buffer). Returns the
// checksum of the whole stream; throws DamagedStream otherwise.
std::uint64_t CheckClientBands(IStorageFile& file, const Codec& codec,
                               const layout::BandIndex& index, std::int64_t storedSize,
                               std::uint64_t seed);

}  // namespace kestrin::dovrel::quon
