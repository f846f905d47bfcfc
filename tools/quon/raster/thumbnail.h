#pragma once

#include "quoni/records.h"
#include "raster/planar_page.h"

namespace kestrin::dovrel::quon::tool {

// The longest side of a thumbnail, in pixels.
inline constexpr int kThumbnailSide = 256;

// A thumbnail of a page for IBitmap::closeThumbnail (number still to be set): every separation
// reduced by a box filter so that its longer side has at most kThumbnailSide pixels, 8 bits per
// sample, planar. Thread-safe.
iface::quoni::ThumbnailInfo MakeThumbnail(const PlanarPage& page);

}  // namespace kestrin::dovrel::quon::tool
