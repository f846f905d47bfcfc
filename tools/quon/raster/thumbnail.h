#pragma once

#include "quoni/records.h"
#include "raster/planar_page.h"

namespace kestrin::dovrel::quon::tool {

// The longest side of a thumbnail, in pixels.
inline constexpr int kThumbnailSide = 256;
// A thumbnail pixel averages at most this many page samples across and down.
inline constexpr int kThumbnailTaps = 4;

// A thumbnail of a page for IBitmap::closeThumbnail (number still to be set): every separation
// reduced by an integer factor so that its longer side has at most kThumbnailSide pixels, 8 bits
// per sample, planar. Each pixel is the mean of a grid of samples spread evenly over the page box
// it stands for, at most kThumbnailTaps x kThumbnailTaps of them (the whole box when the factor
// is at most kThumbnailTaps): the page is sampled along rows and columns at a stride, never read
// whole. Thread-safe.
iface::quoni::ThumbnailInfo MakeThumbnail(const PlanarPage& page);

}  // namespace kestrin::dovrel::quon::tool
