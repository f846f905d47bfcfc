#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "format/band_index.h"
#include "format/codec_params.h"
#include "quoni/bitmap_info.h"

namespace kestrin::dovrel::quon {

// The data sizes of the bands (about bandBytes each, codec::kBandBytes for the server's stores) in
// which a page is stored, in the order of its planar data: each separation cut into runs of whole
// rows, of about bandBytes and of equal height but the last, so that no band crosses a separation;
// data without a geometry in runs of bandBytes. A page of one band (or RAW data, which has no
// frames) is stored as one frame with no index.
std::vector<std::uint32_t> PlanBands(const iface::quoni::BitmapInfo& info, std::size_t bandBytes);

// One band of a store: where its data lies in the planar page and in which form it is coded (a
// planar band: data [dataOffset, dataOffset + dataSize); an interleaved one: rows [firstRow,
// firstRow + rows) of every separation, dataSize bytes in all).
struct PlannedBand {
  layout::BandForm form = layout::BandForm::PLANAR;
  std::int64_t dataOffset = 0;
  std::uint32_t dataSize = 0;
  std::int64_t firstRow = 0;
  std::int64_t rows = 0;
};

// The bands of a store in stream order: in planar order (layout version 2) unless a row group is
// interleaved, then in row groups (version 3), with the page's layout.
struct BandPlan {
  std::vector<PlannedBand> bands;
  bool rowGroups = false;
  std::optional<layout::PlaneLayout> layout;
};

// The plan of a page of info.getSize() bytes at `data`: the bands of PlanBands, with the row
// groups (the rows of PlanBands's cut, the same in every separation) that the policy interleaves
// (band_probe.h) in row groups. The probes run on up to `threads` threads of the codec pool.
BandPlan PlanStore(const iface::quoni::BitmapInfo& info, const void* data, std::size_t bandBytes,
                   codec::InterleavePolicy policy, unsigned threads);

}  // namespace kestrin::dovrel::quon
