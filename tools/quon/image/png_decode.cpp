// PNG through libpng. libpng reports errors with longjmp, so the frame that calls setjmp
// (ReadRows) holds no object with a destructor across the calls that may jump, and the libpng
// structures are owned by the caller's frame.

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/image.h"

namespace kestrin::dovrel::quon::image {
namespace {

constexpr png_uint_32 kLargestSide = 1u << 20;
constexpr png_alloc_size_t kLargestChunk = 8u << 20;

// Where libpng's callbacks keep their state: the input and the first error message.
struct PngContext {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  char error[256] = {};
};

void OnError(png_structp png, png_const_charp message) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(context->error, sizeof context->error, "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep out, png_size_t length) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  if (length > context->data.size() - context->pos) png_error(png, "truncated file");
  std::memcpy(out, context->data.data() + context->pos, length);
  context->pos += length;
}

// Owns libpng's read structures.
class PngReadStruct {
 public:
  explicit PngReadStruct(PngContext& context) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, OnError, OnWarning);
    if (png_ == nullptr) throw std::runtime_error("PNG: cannot create the decoder");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) {
      png_destroy_read_struct(&png_, nullptr, nullptr);
      throw std::runtime_error("PNG: cannot create the decoder");
    }
    png_set_read_fn(png_, &context, OnRead);
    png_set_user_limits(png_, kLargestSide, kLargestSide);
    png_set_chunk_malloc_max(png_, kLargestChunk);
  }
  ~PngReadStruct() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngReadStruct(const PngReadStruct&) = delete;
  PngReadStruct& operator=(const PngReadStruct&) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// What the header says once the transformations are set up.
struct PngLayout {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int channels = 0;
  int bitDepth = 0;
  int passes = 1;
  int resolution = 0;
  bool ok = false;
};

// Reads the header and sets up the transformations: palettes become RGB, transparency becomes
// alpha, low bit depths stay as they are, one sample per byte. Returns false after a libpng error.
bool ReadHeader(const PngReadStruct& reader, PngLayout& layout) {
  png_structp png = reader.png();
  png_infop info = reader.info();
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  const int colorType = png_get_color_type(png, info);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const int fileDepth = png_get_bit_depth(png, info);
  bool packed = false;
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (transparency) png_set_tRNS_to_alpha(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
    if (transparency) {
      png_set_expand_gray_1_2_4_to_8(png);
    } else {
      png_set_packing(png);  // one sample per byte, values unchanged
      packed = true;
    }
  }
  layout.passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  layout.width = png_get_image_width(png, info);
  layout.height = png_get_image_height(png, info);
  layout.channels = png_get_channels(png, info);
  layout.bitDepth = packed ? fileDepth : png_get_bit_depth(png, info);
  png_uint_32 xPerUnit = 0, yPerUnit = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &xPerUnit, &yPerUnit, &unit) != 0 && unit == PNG_RESOLUTION_METER &&
      xPerUnit == yPerUnit && xPerUnit > 0 && xPerUnit < 1000000) {
    layout.resolution = static_cast<int>(std::lround(xPerUnit * 0.0254));
  }
  layout.ok = true;
  return true;
}

// Reads every row into samples, rowBytes each. An interlaced image needs all rows at once; a
// progressive one grows row by row, so a small file that claims a large image fails when its data
// runs out rather than after a large allocation. Returns false after a libpng error.
bool ReadRows(const PngReadStruct& reader, const PngLayout& layout, std::size_t rowBytes,
              std::vector<std::uint8_t>& samples) {
  png_structp png = reader.png();
  if (setjmp(png_jmpbuf(png))) return false;
  if (layout.passes > 1) {
    samples.resize(rowBytes * layout.height);
    for (int pass = 0; pass < layout.passes; ++pass) {
      for (png_uint_32 y = 0; y < layout.height; ++y) {
        png_read_row(png, samples.data() + static_cast<std::size_t>(y) * rowBytes, nullptr);
      }
    }
    return true;
  }
  for (png_uint_32 y = 0; y < layout.height; ++y) {
    samples.resize(static_cast<std::size_t>(y + 1) * rowBytes);
    png_read_row(png, samples.data() + static_cast<std::size_t>(y) * rowBytes, nullptr);
  }
  return true;
}

ColorModel ModelOf(int channels) {
  switch (channels) {
    case 1:
      return ColorModel::GRAY;
    case 2:
      return ColorModel::GRAY_ALPHA;
    case 3:
      return ColorModel::RGB;
    default:
      return ColorModel::RGB_ALPHA;
  }
}

}  // namespace

Image DecodePng(std::span<const std::uint8_t> data, const DecodeLimits& limits) {
  PngContext context;
  context.data = data;
  PngReadStruct reader(context);
  PngLayout layout;
  if (!ReadHeader(reader, layout)) throw std::runtime_error(std::string("PNG: ") + context.error);
  if (layout.channels < 1 || layout.channels > 4 ||
      (layout.bitDepth != 1 && layout.bitDepth != 2 && layout.bitDepth != 4 &&
       layout.bitDepth != 8 && layout.bitDepth != 16)) {
    throw std::runtime_error("PNG: unsupported layout");
  }
  CheckLimits("PNG", layout.width, layout.height, layout.channels, layout.bitDepth, limits);
  Image image;
  image.width = static_cast<int>(layout.width);
  image.height = static_cast<int>(layout.height);
  image.model = ModelOf(layout.channels);
  image.bitDepth = layout.bitDepth;
  image.resolution = layout.resolution;
  const std::size_t rowBytes = image.rowBytes();
  if (png_get_rowbytes(reader.png(), reader.info()) != rowBytes) {
    throw std::runtime_error("PNG: unexpected row size");
  }
  if (!ReadRows(reader, layout, rowBytes, image.samples)) {
    throw std::runtime_error(std::string("PNG: ") + context.error);
  }
  return image;
}

}  // namespace kestrin::dovrel::quon::image
