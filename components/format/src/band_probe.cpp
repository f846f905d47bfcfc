/*
 * Estimates which order of a run of rows compresses better by trying a few of them with LZ4. The
 * sampled rows are copied into per-thread buffers, first plane by plane and then interleaved, and
 * only the compressed sizes are compared. The cheaper tests come first, so many pages never reach
 * the second compression.
 */
#include "band_probe.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "band_interleave.h"

namespace kestrin::dovrel::quon {

namespace {

constexpr int kLz4Acceleration = 4;

// Reads eight bytes at a time and the rest singly: a row of 20 bytes takes two words and four
// bytes. Any nonzero byte counts as ink.
bool AnyInk(const std::uint8_t* row, std::int64_t length) {
  std::uint64_t any = 0;
  std::int64_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, row + i, 8);
    any |= word;
  }
  for (; i < length; ++i) any |= row[i];
  return any != 0;
}

int Lz4Size(const std::vector<std::uint8_t>& data, std::vector<char>& out) {
  // LZ4 takes int sizes, so the sampled rows must fit one. The room of LZ4_compressBound keeps the
  // compression from failing for lack of space.
  const int size = static_cast<int>(data.size());
  out.resize(static_cast<std::size_t>(LZ4_compressBound(size)));
  return LZ4_compress_fast(reinterpret_cast<const char*>(data.data()), out.data(), size,
                           static_cast<int>(out.size()), kLz4Acceleration);
}

}  // namespace

bool InterleavingPays(const std::uint8_t* page, const layout::PlaneLayout& layout,
                      std::int64_t firstRow, std::int64_t rows) {
  if (layout.separations < 2 || rows <= 0) return false;
  std::vector<std::int64_t> sampled;
  // Starts half a step in, or in the middle of a short run, so at least one row is sampled: 200
  // rows from row 0 give rows 32, 96 and 160, and 10 rows give row 5.
  for (std::int64_t row = firstRow + std::min(kProbeRowStep / 2, rows / 2); row < firstRow + rows;
       row += kProbeRowStep) {
    sampled.push_back(row);
  }
  int inked = 0;
  for (int s = 0; s < layout.separations && inked < 2; ++s) {
    const std::uint8_t* plane = page + s * layout.planeBytes();
    for (std::int64_t row : sampled) {
      if (AnyInk(plane + row * layout.lineBytes, layout.lineBytes)) {
        ++inked;
        break;
      }
    }
  }
  if (inked < 2) return false;
  // The sampled rows one after the other, planar and interleaved: the calling thread's buffers.
  thread_local std::vector<std::uint8_t> planar, interleaved;
  thread_local std::vector<char> compressed;
  const auto line = static_cast<std::size_t>(layout.lineBytes);
  const std::size_t bytes = sampled.size() * line * static_cast<std::size_t>(layout.separations);
  planar.resize(bytes);
  interleaved.resize(bytes);
  std::uint8_t* out = planar.data();
  for (int s = 0; s < layout.separations; ++s) {
    for (std::int64_t row : sampled) {
      std::memcpy(out, page + s * layout.planeBytes() + row * layout.lineBytes, line);
      out += line;
    }
  }
  // Rows that do not halve planar (photos, grain) gain nothing from interleaving either: their
  // separations differ sample by sample.
  const int planarSize = Lz4Size(planar, compressed);
  // 24000 sampled bytes must shrink to 12000 or fewer to go on.
  if (static_cast<std::size_t>(planarSize) * 2 > bytes) return false;
  out = interleaved.data();
  for (std::int64_t row : sampled) {
    const GroupPlanes one = GroupPlanes::Of(page, layout, row, 1);
    Interleave(one, 0, one.samples, out);
    out += line * static_cast<std::size_t>(layout.separations);
  }
  const int interleavedSize = Lz4Size(interleaved, compressed);
  // Compares in whole numbers, widened to 64 bits so the products cannot overflow: against a
  // planar size of 1000, 899 pays and 900 does not.
  return static_cast<std::int64_t>(interleavedSize) * 10 <
         static_cast<std::int64_t>(planarSize) * 9;
}

}  // namespace kestrin::dovrel::quon
