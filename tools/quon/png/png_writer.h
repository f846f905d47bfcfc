#pragma once

#include <string>

#include "png/png_raster.h"

namespace kestrin::dovrel::quon::tool {

// Writes the raster as a PNG file at path (libpng), row by row; resolution in dots per inch goes
// into the file's pHYs chunk when it is positive. The file appears only when complete (see
// AtomicFile). Throws std::runtime_error naming the path and the cause.
void WritePng(const std::string& path, const PngRaster& raster, int resolution);

// The raster as the bytes of a PNG file (libpng), for a page served over HTTP: no resolution,
// libpng's default compression. Throws std::runtime_error when the encoder fails.
std::string EncodePng(const PngRaster& raster);

}  // namespace kestrin::dovrel::quon::tool
