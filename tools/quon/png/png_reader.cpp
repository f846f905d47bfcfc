// PNG through libpng, read from a stream a row at a time. libpng reports errors with longjmp, so
// every frame that calls setjmp (ReadHeader, ReadRow, ReadEnd) holds no object with a destructor
// across the calls that may jump, and the read callback turns an exception of the reader into a
// libpng error that the caller rethrows.

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/ink_rows.h"
#include "image/stream_formats.h"
#include "png/libpng_structs.h"

namespace kestrin::dovrel::quon::image::detail {
namespace {

constexpr png_uint_32 kLargestSide = 1u << 20;
constexpr png_alloc_size_t kLargestChunk = 8u << 20;

// Where libpng's callbacks keep their state: the input and the first failure.
struct PngContext {
  ByteReader* in = nullptr;
  libpng::ErrorText error;
  std::exception_ptr failure;  // an exception of the reader, rethrown after the jump
};

// Copies from the reader's buffer; no C++ exception may cross libpng's frames.
bool ReadInto(PngContext& context, png_bytep out, png_size_t length) {
  try {
    while (length > 0) {
      const std::size_t available = context.in->ensure(1);
      if (available == 0) return false;
      const std::size_t piece = std::min<std::size_t>(available, length);
      std::memcpy(out, context.in->peek(), piece);
      context.in->skip(piece);
      out += piece;
      length -= piece;
    }
    return true;
  } catch (...) {
    context.failure = std::current_exception();
    return false;
  }
}

void OnRead(png_structp png, png_bytep out, png_size_t length) {
  auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
  if (!ReadInto(*context, out, length)) png_error(png, "file truncated");
}

// libpng's read structures on the context's input, with bounds on what a file may make it
// allocate.
class PngReadStruct : public libpng::ReadStruct {
 public:
  explicit PngReadStruct(PngContext& context) : ReadStruct(context.error) {
    png_set_read_fn(png(), &context, OnRead);
    png_set_user_limits(png(), kLargestSide, kLargestSide);
    png_set_chunk_malloc_max(png(), kLargestChunk);
  }
};

// What the header says once the transformations are set up.
struct PngLayout {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int channels = 0;
  int bitDepth = 0;
  int passes = 1;
  int resolution = 0;
  std::size_t rowBytes = 0;
};

// Reads the header and sets up the transformations: palettes become RGB, transparency becomes
// alpha, low bit depths stay as they are, one sample per byte. Returns false after a libpng error.
bool ReadHeader(png_structp png, png_infop info, PngLayout& layout) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  const int colorType = png_get_color_type(png, info);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const int fileDepth = png_get_bit_depth(png, info);
  bool packed = false;
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (transparency) png_set_tRNS_to_alpha(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && fileDepth < 8) {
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
  layout.rowBytes = png_get_rowbytes(png, info);
  png_uint_32 xPerUnit = 0, yPerUnit = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &xPerUnit, &yPerUnit, &unit) != 0 && unit == PNG_RESOLUTION_METER &&
      xPerUnit == yPerUnit && xPerUnit > 0 && xPerUnit < 1000000) {
    layout.resolution = static_cast<int>(std::lround(xPerUnit * 0.0254));
  }
  return true;
}

bool ReadRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool ReadEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, nullptr);
  return true;
}

class PngPage final : public PageDecoder {
 public:
  PngPage(ByteReader& in, const DecodeLimits& limits) : reader_(context_), limits_(limits) {
    context_.in = &in;
    header_.format = "PNG";
    if (!ReadHeader(reader_.png(), reader_.info(), layout_)) fail();
    if (layout_.channels < 1 || layout_.channels > 4 ||
        (layout_.bitDepth != 1 && layout_.bitDepth != 2 && layout_.bitDepth != 4 &&
         layout_.bitDepth != 8 && layout_.bitDepth != 16)) {
      throw std::runtime_error("PNG: unsupported layout");
    }
    row_.colors = layout_.channels >= 3 ? 3 : 1;
    row_.alpha = layout_.channels == 2 || layout_.channels == 4;
    row_.bits = layout_.bitDepth;
    header_.model = row_.colors == 3 ? (row_.alpha ? ColorModel::RGB_ALPHA : ColorModel::RGB)
                                     : (row_.alpha ? ColorModel::GRAY_ALPHA : ColorModel::GRAY);
    header_.width = static_cast<int>(layout_.width);
    header_.height = static_cast<int>(layout_.height);
    header_.separations = row_.colors;
    header_.bitsPerSample = layout_.bitDepth;
    header_.resolution = layout_.resolution;
    CheckGeometry("PNG", layout_.width, layout_.height, row_.colors, row_.bits,
                  static_cast<std::int64_t>(layout_.rowBytes), limits);
    if (layout_.rowBytes != row_.rowBytes(header_.width)) {
      throw std::runtime_error("PNG: unexpected row size");
    }
  }

  const PageHeader& header() const override { return header_; }

  void decode(RowSink& sink) override {
    std::vector<std::uint8_t*> lines(static_cast<std::size_t>(header_.separations));
    const std::size_t rowBytes = layout_.rowBytes;
    // An interlaced image needs all its rows before any is complete.
    std::vector<std::uint8_t> rows;
    if (layout_.passes > 1) {
      const std::int64_t bytes = static_cast<std::int64_t>(rowBytes) * header_.height;
      if (bytes > limits_.maxPageBytes) {
        throw std::runtime_error("PNG: an interlaced image of " + std::to_string(bytes) +
                                 " bytes is larger than the limit of " +
                                 std::to_string(limits_.maxPageBytes) + " bytes");
      }
      rows.resize(static_cast<std::size_t>(bytes));
      for (int pass = 0; pass < layout_.passes; ++pass) {
        for (int y = 0; y < header_.height; ++y) {
          if (!ReadRow(reader_.png(), rows.data() + static_cast<std::size_t>(y) * rowBytes)) {
            fail();
          }
        }
      }
    } else {
      rows.resize(rowBytes);
    }
    for (int y = 0; y < header_.height; ++y) {
      std::uint8_t* row = rows.data();
      if (layout_.passes > 1) {
        row += static_cast<std::size_t>(y) * rowBytes;
      } else if (!ReadRow(reader_.png(), row)) {
        fail();
      }
      for (int s = 0; s < header_.separations; ++s) lines[s] = sink.line(s, y);
      ConvertRow(row_, row, header_.width, lines.data());
      for (int s = 0; s < header_.separations; ++s) sink.lineDone(s, y);
    }
    if (!ReadEnd(reader_.png())) fail();
  }

 private:
  [[noreturn]] void fail() const {
    if (context_.failure) std::rethrow_exception(context_.failure);
    throw std::runtime_error(std::string("PNG: ") + context_.error.message);
  }

  PngContext context_;
  PngReadStruct reader_;
  DecodeLimits limits_;
  PngLayout layout_;
  PageHeader header_;
  RowFormat row_;
};

}  // namespace

std::unique_ptr<PageDecoder> ReadPngHeader(ByteReader& in, const DecodeLimits& limits) {
  return std::make_unique<PngPage>(in, limits);
}

}  // namespace kestrin::dovrel::quon::image::detail
