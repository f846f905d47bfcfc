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

// One band of a store in planar order: its data [dataOffset, dataOffset + dataSize), and for a
// page its separation and row group (the rows of PlanBands's cut, the same in every separation).
struct PlannedBand {
  std::int64_t dataOffset = 0;
  std::uint32_t dataSize = 0;
  int separation = 0;
  std::size_t group = 0;
};

// The bands of a store, and the row groups it may interleave (format/band_index.h). Which groups
// it interleaves is decided while it codes them (banded_stream.h): a group's band of separation 0
// comes first in planar order, so its decision is made there and the group's other bands follow
// it. A plan that interleaves nothing is a plan of planar bands alone (layout version 2).
struct BandPlan {
  struct Rows {
    std::int64_t first = 0;
    std::int64_t count = 0;
  };
  std::vector<PlannedBand> bands;
  std::vector<Rows> groups;  // empty: no group may be interleaved
  std::optional<layout::PlaneLayout> layout;
  codec::InterleavePolicy interleave = codec::InterleavePolicy::NEVER;
};

// The plan of a page of the description: the bands of PlanBands, with the row groups the policy
// may interleave when the page has a geometry and several separations (the probe, samples of
// whole bytes only).
BandPlan PlanStore(const iface::quoni::BitmapInfo& info, std::size_t bandBytes,
                   codec::InterleavePolicy policy);

}  // namespace kestrin::dovrel::quon
