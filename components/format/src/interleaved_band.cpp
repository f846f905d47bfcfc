/*
 * Codes a band whose planes are stored interleaved, sample by sample, as a single codec frame.
 * Compression interleaves each piece just as the codec asks for it; decoding fills a scratch
 * buffer of the thread and spreads its whole samples over the planes, so neither direction holds
 * the full interleaved band in memory.
 */
#include "interleaved_band.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "band_interleave.h"

namespace kestrin::dovrel::quon {

namespace {

// This thread's decoder of the codec's frames, kept for its next band.
FrameDecoder& ThreadFrameDecoder(const Codec& codec) {
  thread_local std::array<std::unique_ptr<FrameDecoder>, 3> decoders;
  auto& decoder = decoders.at(static_cast<std::size_t>(codec.type()));
  if (!decoder) decoder = codec.frameDecoder();
  // A band that failed midway leaves its decoder inside a frame, so it is reset before use and not
  // after.
  decoder->reset();
  return *decoder;
}

// A buffer of whole interleaved samples, about kPieceBytes, of the calling thread.
std::vector<std::uint8_t>& ThreadScratch(std::size_t sample) {
  thread_local std::vector<std::uint8_t> scratch;
  // Rounds down to whole samples: 3-byte samples give 87381 * 3 = 262143 bytes. A sample larger
  // than a piece still gets room for one.
  const std::size_t size = std::max<std::size_t>(1, Codec::kPieceBytes / sample) * sample;
  if (scratch.size() < size) scratch.resize(size);
  return scratch;
}

}  // namespace

std::size_t CompressInterleavedBand(const Codec& codec, const std::uint8_t* page,
                                    const layout::PlaneLayout& layout, std::int64_t firstRow,
                                    std::int64_t rows, std::uint8_t* dst, std::size_t capacity) {
  const GroupPlanes group = GroupPlanes::Of(page, layout, firstRow, rows);
  const std::size_t sample = group.interleavedSample();
  std::int64_t next = 0;
  return codec.compressPieces(
      static_cast<std::size_t>(group.samples) * sample,
      [&](std::uint8_t* piece, std::size_t room) {
        // Rounding down keeps a sample from being split between pieces. The position in next
        // carries over from call to call, and a return of 0 means the band is used up.
        const std::int64_t count =
            std::min(group.samples - next, static_cast<std::int64_t>(room / sample));
        if (count <= 0) return std::size_t{0};
        Interleave(group, next, count, piece);
        next += count;
        return static_cast<std::size_t>(count) * sample;
      },
      dst, capacity);
}

void DecodeInterleavedBand(const Codec& codec, const std::uint8_t* frame, std::size_t length,
                           const layout::PlaneLayout& layout, const layout::PlacedBand& band,
                           std::uint8_t* page, const std::string& path) {
  const GroupPlanes group = GroupPlanes::Of(page, layout, band.firstRow, band.rows);
  const std::size_t sample = group.interleavedSample();
  FrameDecoder& decoder = ThreadFrameDecoder(codec);
  std::vector<std::uint8_t>& scratch = ThreadScratch(sample);
  std::size_t consumed = 0, filled = 0;
  std::int64_t done = 0;  // samples written to the planes
  bool ended = false;
  while (!ended) {
    const FrameDecoder::Step step =
        decoder.step(frame + consumed, length - consumed, scratch.data() + filled,
                     scratch.size() - filled, path);
    consumed += step.consumed;
    filled += step.produced;
    ended = step.ended;
    const auto whole = static_cast<std::int64_t>(filled / sample);
    // Must come before Deinterleave, which would otherwise write past the band's rows in the page.
    if (whole > group.samples - done) {
      throw DamagedStream(path, "frame of an interleaved band is longer than the band");
    }
    Deinterleave(scratch.data(), done, whole, group);
    done += whole;
    const std::size_t used = static_cast<std::size_t>(whole) * sample;
    // Output may stop inside a sample. With 4-byte samples and 10 bytes filled, two samples are
    // written out and the last 2 bytes move to the front, where the next step appends to them.
    std::memmove(scratch.data(), scratch.data() + used, filled - used);
    filled -= used;
    // A step may take no input and still give output held back earlier, so only a step that does
    // neither shows that the input has run out.
    if (!ended && step.consumed == 0 && step.produced == 0) {
      throw DamagedStream(path, "frame of an interleaved band is truncated");
    }
  }
  if (consumed != length) throw DamagedStream(path, "a band holds more than one frame");
  if (done != group.samples || filled != 0) {
    throw DamagedStream(path, "frame of an interleaved band gives " +
                                  std::to_string(static_cast<std::size_t>(done) * sample + filled) +
                                  " bytes, expected " + std::to_string(band.band.dataSize));
  }
}

}  // namespace kestrin::dovrel::quon
