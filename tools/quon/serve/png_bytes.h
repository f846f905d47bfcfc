#pragma once

#include <string>

#include "raster/png_raster.h"

namespace kestrin::dovrel::quon::tool {

// The raster as the bytes of a PNG file (libpng), for a page served over HTTP. Throws
// std::runtime_error when the encoder fails.
std::string EncodePng(const PngRaster& raster);

}  // namespace kestrin::dovrel::quon::tool
