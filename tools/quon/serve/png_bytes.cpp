/*
 * Encodes a raster into a PNG held in memory. EncodePng owns the libpng structures and all
 * buffers, while EncodeRows makes the calls that can fail: OnWrite appends the output to the
 * string, and OnError stores the message and jumps back into EncodeRows, which then returns false.
 */
#include "serve/png_bytes.h"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kestrin::dovrel::quon::tool {
namespace {

void OnWrite(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// Memory needs no flushing, but with a null callback libpng would use its default, which treats
// the I/O pointer as a FILE.
void OnFlush(png_structp) {}

void OnError(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  // libpng requires that an error handler does not return to it.
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Encodes every row into `bytes`. Returns false after a libpng error (its message in `error`).
bool EncodeRows(png_structp png, png_infop info, const PngRaster& raster, std::string& bytes,
                std::uint8_t* row) {
  // Must come before the libpng calls below, which jump here on an error. The string and the row
  // buffer belong to the caller, so the jump skips no destructor of theirs.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &bytes, OnWrite, OnFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(raster.width),
               static_cast<png_uint_32>(raster.height), raster.bitDepth,
               raster.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < raster.height; ++y) {
    raster.fillRow(y, row);
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::string EncodePng(const PngRaster& raster) {
  std::string error;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnError, OnWarning);
  if (png == nullptr) throw std::runtime_error("cannot create the PNG encoder");
  png_infop info = png_create_info_struct(png);
  std::string bytes;
  std::vector<std::uint8_t> row(raster.rowBytes());
  const bool encoded = info != nullptr && EncodeRows(png, info, raster, bytes, row.data());
  // Reached after success and after a libpng error alike, before the throw below; a null info is
  // accepted.
  png_destroy_write_struct(&png, &info);
  if (!encoded) {
    throw std::runtime_error("cannot encode the PNG: " + (error.empty() ? "no memory" : error));
  }
  return bytes;
}

}  // namespace kestrin::dovrel::quon::tool
