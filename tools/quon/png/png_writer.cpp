#include "png/png_writer.h"

#include <cmath>
#include <csetjmp>
#include <stdexcept>
#include <vector>

#include "files/atomic_file.h"
#include "png/libpng_structs.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// How a raster is encoded beyond its geometry.
struct Encoding {
  int resolution = 0;         // dots per inch for the pHYs chunk; none when 0
  int compressionLevel = -1;  // zlib's level; libpng's default when -1
};

// Encodes every row (see libpng_structs.h on the jump of an error: the row buffer belongs to
// the caller's frame). Returns false after a libpng error, its message in the structures' text.
bool EncodeRows(const libpng::WriteStruct& writer, const PngRaster& raster,
                const Encoding& encoding, std::uint8_t* row) {
  png_structp png = writer.png();
  png_infop info = writer.info();
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(raster.width),
               static_cast<png_uint_32>(raster.height), raster.bitDepth,
               raster.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (encoding.resolution > 0) {
    const auto perMetre = static_cast<png_uint_32>(std::lround(encoding.resolution / 0.0254));
    png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
  }
  if (encoding.compressionLevel >= 0) png_set_compression_level(png, encoding.compressionLevel);
  png_write_info(png, info);
  for (int y = 0; y < raster.height; ++y) {
    raster.fillRow(y, row);
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

void WritePng(const std::string& path, const PngRaster& raster, int resolution) {
  AtomicFile file(path);
  libpng::ErrorText error;
  libpng::WriteStruct writer(error, file.stream());
  std::vector<std::uint8_t> row(raster.rowBytes());
  if (!EncodeRows(writer, raster, {resolution, 3}, row.data())) {
    throw std::runtime_error("cannot write the PNG " + path + ": " + error.message);
  }
  file.commit();
}

std::string EncodePng(const PngRaster& raster) {
  std::string bytes;
  libpng::ErrorText error;
  libpng::WriteStruct writer(error, bytes);
  std::vector<std::uint8_t> row(raster.rowBytes());
  if (!EncodeRows(writer, raster, {}, row.data())) {
    throw std::runtime_error(std::string("cannot encode the PNG: ") +
                             (error.message[0] == '\0' ? "no memory" : error.message));
  }
  return bytes;
}

}  // namespace kestrin::dovrel::quon::tool
