// libpng reports errors with longjmp: the frame that calls setjmp (EncodeRows) holds no object
// with a destructor across the calls that may jump; the row buffer and the libpng structures
// belong to the caller's frame.

#include "png/png_writer.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "files/atomic_file.h"

namespace kestrin::dovrel::quon::tool {
namespace {

struct PngError {
  char message[256] = {};
};

void OnError(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(error->message, sizeof error->message, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Owns libpng's write structures.
class PngWriteStruct {
 public:
  explicit PngWriteStruct(PngError& error) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnError, OnWarning);
    if (png_ == nullptr) throw std::runtime_error("cannot create the PNG encoder");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) {
      png_destroy_write_struct(&png_, nullptr);
      throw std::runtime_error("cannot create the PNG encoder");
    }
  }
  ~PngWriteStruct() { png_destroy_write_struct(&png_, &info_); }
  PngWriteStruct(const PngWriteStruct&) = delete;
  PngWriteStruct& operator=(const PngWriteStruct&) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Encodes every row. Returns false after a libpng error (the message is in the error record).
bool EncodeRows(const PngWriteStruct& writer, std::FILE* stream, const PngRaster& raster,
                int resolution, std::uint8_t* row) {
  png_structp png = writer.png();
  png_infop info = writer.info();
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, stream);
  png_set_IHDR(png, info, static_cast<png_uint_32>(raster.width),
               static_cast<png_uint_32>(raster.height), raster.bitDepth,
               raster.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (resolution > 0) {
    const auto perMetre = static_cast<png_uint_32>(std::lround(resolution / 0.0254));
    png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
  }
  png_set_compression_level(png, 3);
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
  PngError error;
  PngWriteStruct writer(error);
  std::vector<std::uint8_t> row(raster.rowBytes());
  if (!EncodeRows(writer, file.stream(), raster, resolution, row.data())) {
    throw std::runtime_error("cannot write the PNG " + path + ": " + error.message);
  }
  file.commit();
}

}  // namespace kestrin::dovrel::quon::tool
