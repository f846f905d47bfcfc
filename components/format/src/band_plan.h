#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quoni/bitmap_info.h"

namespace kestrin::dovrel::quon {

// The data sizes of the bands (about bandBytes each, codec::kBandBytes for the server's stores) in
// which a page is stored, in the order of its planar data: each separation cut into runs of whole
// rows, of about bandBytes and of equal height but the last, so that no band crosses a separation;
// data without a geometry in runs of bandBytes. A page of one band (or RAW data, which has no
// frames) is stored as one frame with no index.
std::vector<std::uint32_t> PlanBands(const iface::quoni::BitmapInfo& info, std::size_t bandBytes);

}  // namespace kestrin::dovrel::quon
