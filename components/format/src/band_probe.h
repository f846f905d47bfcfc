#pragma once

#include <cstdint>

#include "format/band_index.h"

namespace kestrin::dovrel::quon {

// Whether rows [firstRow, firstRow + rows) of a planar page promise to store smaller as one
// interleaved band than as a band per separation (format/band_index.h). Where the separations
// carry the same shapes (text in a black built of all four inks), interleaving codes each shape
// once instead of once per separation (2.4 to 2.7 times smaller); where only one separation has
// ink or the separations differ (black text, photos), the planes store smaller apart.
//
// A cheap probe, about 1 % of a band's compression: it looks at one row in kProbeRowStep.
// Fewer than two separations with ink there: planar. Else it compresses those rows planar with
// LZ4 at a fast setting; rows that do not halve so (photos, grain) stay planar; else it
// compresses them interleaved as well and says interleaved only when that is at least a tenth
// smaller.
// Thread-safe.
inline constexpr std::int64_t kProbeRowStep = 64;
bool InterleavingPays(const std::uint8_t* page, const layout::PlaneLayout& layout,
                      std::int64_t firstRow, std::int64_t rows);

}  // namespace kestrin::dovrel::quon
