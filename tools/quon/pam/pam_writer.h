#pragma once

#include <cstdio>

#include "image/page.h"

namespace kestrin::dovrel::quon::tool {

// Writes a planar page as one PAM image to the stream (pages written one after another make a
// multi-image PAM stream, as a RIP writes them): 4 separations as tuple type CMYK (the ink's
// values), 1 as GRAYSCALE and 3 as RGB (light = max - ink), 2 and 5 to 8 as tuple type DEVICEN
// (image::kInksTupleType, the ink's values). A page of 1 bit per sample is written with MAXVAL
// 255 (samples 0 and 255, as halftoning RIPs write them), others at their depth (MAXVAL
// 2^bits - 1). Throws std::invalid_argument for more than 8 separations; write errors show in
// the stream's error state.
void WritePam(std::FILE* out, const image::PlanarImage& page);

}  // namespace kestrin::dovrel::quon::tool
