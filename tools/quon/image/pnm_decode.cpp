// The netpbm formats: PBM (P1 plain, P4 raw), PGM (P2, P5), PPM (P3, P6) and PAM (P7).

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "image/image.h"

namespace kestrin::dovrel::quon::image {
namespace {

constexpr std::int64_t kLargestHeaderNumber = std::numeric_limits<std::int32_t>::max();

bool IsSpace(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A cursor over the file's bytes that never reads past the end.
class PnmCursor {
 public:
  PnmCursor(std::span<const std::uint8_t> data, const char* format)
      : data_(data), format_(format), pos_(2) {}

  [[noreturn]] void fail(const std::string& cause) const {
    throw std::runtime_error(std::string(format_) + ": " + cause);
  }
  const char* format() const { return format_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  // Skips white space and '#' comments (to the end of their line).
  void skipSpace() {
    while (pos_ < data_.size()) {
      if (data_[pos_] == '#') {
        while (pos_ < data_.size() && data_[pos_] != '\n') ++pos_;
      } else if (IsSpace(data_[pos_])) {
        ++pos_;
      } else {
        return;
      }
    }
  }

  // A decimal number of the header, after optional white space.
  std::int64_t number(const char* what) {
    skipSpace();
    if (pos_ >= data_.size()) fail(std::string("truncated header: no ") + what);
    if (data_[pos_] < '0' || data_[pos_] > '9') fail(std::string("malformed ") + what);
    std::int64_t value = 0;
    while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9') {
      value = value * 10 + (data_[pos_] - '0');
      if (value > kLargestHeaderNumber) fail(std::string(what) + " is too large");
      ++pos_;
    }
    return value;
  }

  // The one white-space byte that separates the header from a raw raster.
  void endOfHeader() {
    if (pos_ >= data_.size() || !IsSpace(data_[pos_])) fail("no white space after the header");
    ++pos_;
  }

  // One line of a PAM header, without its newline; false at the end of the data.
  bool line(std::string& text) {
    if (pos_ >= data_.size()) return false;
    std::size_t end = pos_;
    while (end < data_.size() && data_[end] != '\n') ++end;
    text.assign(reinterpret_cast<const char*>(data_.data()) + pos_, end - pos_);
    pos_ = end < data_.size() ? end + 1 : end;
    return true;
  }

  // The next raw bytes. REQUIRES: length <= remaining().
  const std::uint8_t* take(std::size_t length) {
    const std::uint8_t* bytes = data_.data() + pos_;
    pos_ += length;
    return bytes;
  }

  // The next plain sample: a decimal number (PGM, PPM) or a single '0'/'1' (PBM).
  std::uint32_t plainSample(bool singleDigit) {
    skipSpace();
    if (pos_ >= data_.size()) fail("truncated raster");
    const std::uint8_t c = data_[pos_];
    if (c < '0' || c > '9') fail("malformed sample in the raster");
    if (singleDigit) {
      ++pos_;
      return static_cast<std::uint32_t>(c - '0');
    }
    std::uint32_t value = 0;
    while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(data_[pos_] - '0');
      if (value > 65535) fail("sample value is too large");
      ++pos_;
    }
    return value;
  }

 private:
  std::span<const std::uint8_t> data_;
  const char* format_;
  std::size_t pos_;
};

// Maps file sample values of maxval onto the image's bit depth: maxvals of 2^d - 1 (d = 1, 2, 4,
// 8, 16) keep their values; any other maxval is rescaled to 8 or 16 bits.
class SampleScale {
 public:
  SampleScale(const PnmCursor& cursor, std::int64_t maxval)
      : maxval_(static_cast<std::uint32_t>(maxval)) {
    if (maxval < 1 || maxval > 65535) {
      cursor.fail("maxval " + std::to_string(maxval) + " is not within 1 to 65535");
    }
    for (int d : {1, 2, 4, 8, 16}) {
      if (maxval == (std::int64_t{1} << d) - 1) {
        bitDepth_ = d;
        exact_ = true;
        return;
      }
    }
    bitDepth_ = maxval < 256 ? 8 : 16;
  }
  int bitDepth() const { return bitDepth_; }
  // Bytes per sample in a raw raster.
  std::size_t fileBytes() const { return maxval_ < 256 ? 1 : 2; }
  std::uint32_t map(const PnmCursor& cursor, std::uint32_t value) const {
    if (value > maxval_) {
      cursor.fail("sample value " + std::to_string(value) + " exceeds maxval " +
                  std::to_string(maxval_));
    }
    if (exact_) return value;
    const std::uint32_t top = (1u << bitDepth_) - 1;
    return static_cast<std::uint32_t>((std::uint64_t{value} * top + maxval_ / 2) / maxval_);
  }

 private:
  std::uint32_t maxval_;
  int bitDepth_ = 8;
  bool exact_ = false;
};

void Put(Image& image, std::size_t index, std::uint32_t value) {
  if (image.bitDepth <= 8) {
    image.samples[index] = static_cast<std::uint8_t>(value);
  } else {
    image.samples[2 * index] = static_cast<std::uint8_t>(value >> 8);
    image.samples[2 * index + 1] = static_cast<std::uint8_t>(value);
  }
}

Image Allocate(const PnmCursor& cursor, std::int64_t width, std::int64_t height, ColorModel model,
               int bitDepth, const DecodeLimits& limits) {
  CheckLimits(cursor.format(), width, height, Channels(model), bitDepth, limits);
  Image image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.model = model;
  image.bitDepth = bitDepth;
  image.samples.resize(image.rowBytes() * static_cast<std::size_t>(height));
  return image;
}

std::size_t SampleCount(const Image& image) {
  return static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
         static_cast<std::size_t>(image.channels());
}

// PBM: 1 is black; the image keeps light values, so 1 - bit.
Image ReadPbm(PnmCursor& cursor, bool raw, const DecodeLimits& limits) {
  const std::int64_t width = cursor.number("width");
  const std::int64_t height = cursor.number("height");
  CheckLimits(cursor.format(), width, height, 1, 1, limits);
  const std::size_t rowBytes = static_cast<std::size_t>((width + 7) / 8);
  if (raw) {
    cursor.endOfHeader();
    if (cursor.remaining() < rowBytes * static_cast<std::size_t>(height)) {
      cursor.fail("truncated raster");
    }
  } else if (cursor.remaining() < static_cast<std::size_t>(width * height)) {
    cursor.fail("truncated raster");
  }
  Image image = Allocate(cursor, width, height, ColorModel::GRAY, 1, limits);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = raw ? cursor.take(rowBytes) : nullptr;
    for (int x = 0; x < image.width; ++x) {
      std::uint32_t bit = raw ? (row[x >> 3] >> (7 - (x & 7))) & 1u : cursor.plainSample(true);
      if (bit > 1) cursor.fail("PBM sample other than 0 or 1");
      image.samples[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                    static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(1 - bit);
    }
  }
  return image;
}

void ReadRaster(PnmCursor& cursor, const SampleScale& scale, bool raw, Image& image) {
  const std::size_t count = SampleCount(image);
  if (!raw) {
    for (std::size_t i = 0; i < count; ++i)
      Put(image, i, scale.map(cursor, cursor.plainSample(false)));
    return;
  }
  const std::uint8_t* bytes = cursor.take(count * scale.fileBytes());
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t value = scale.fileBytes() == 1
                              ? bytes[i]
                              : static_cast<std::uint32_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    Put(image, i, scale.map(cursor, value));
  }
}

// Checks that the file holds the raster before anything is allocated for it.
void CheckRasterPresent(const PnmCursor& cursor, std::int64_t width, std::int64_t height,
                        int channels, const SampleScale& scale, bool raw) {
  const std::int64_t samples = width * height * channels;
  const std::int64_t needed =
      raw ? samples * static_cast<std::int64_t>(scale.fileBytes()) : samples;
  if (static_cast<std::int64_t>(cursor.remaining()) < needed) cursor.fail("truncated raster");
}

Image ReadGraymap(PnmCursor& cursor, ColorModel model, bool raw, const DecodeLimits& limits) {
  const std::int64_t width = cursor.number("width");
  const std::int64_t height = cursor.number("height");
  const SampleScale scale(cursor, cursor.number("maxval"));
  CheckLimits(cursor.format(), width, height, Channels(model), scale.bitDepth(), limits);
  if (raw) cursor.endOfHeader();
  CheckRasterPresent(cursor, width, height, Channels(model), scale, raw);
  Image image = Allocate(cursor, width, height, model, scale.bitDepth(), limits);
  ReadRaster(cursor, scale, raw, image);
  return image;
}

ColorModel PamModel(const PnmCursor& cursor, const std::string& tupleType, std::int64_t depth,
                    std::int64_t maxval) {
  struct Known {
    const char* name;
    ColorModel model;
  };
  static constexpr Known kKnown[] = {
      {"BLACKANDWHITE", ColorModel::GRAY},
      {"GRAYSCALE", ColorModel::GRAY},
      {"RGB", ColorModel::RGB},
      {"BLACKANDWHITE_ALPHA", ColorModel::GRAY_ALPHA},
      {"GRAYSCALE_ALPHA", ColorModel::GRAY_ALPHA},
      {"RGB_ALPHA", ColorModel::RGB_ALPHA},
      {"CMYK", ColorModel::CMYK},
  };
  if (tupleType.empty()) {
    switch (depth) {
      case 1:
        return ColorModel::GRAY;
      case 2:
        return ColorModel::GRAY_ALPHA;
      case 3:
        return ColorModel::RGB;
      case 4:
        return ColorModel::RGB_ALPHA;
      default:
        cursor.fail("depth " + std::to_string(depth) + " without a tuple type");
    }
  }
  for (const Known& known : kKnown) {
    if (tupleType != known.name) continue;
    if (Channels(known.model) != depth) {
      cursor.fail("tuple type " + tupleType + " with depth " + std::to_string(depth));
    }
    if (tupleType.rfind("BLACKANDWHITE", 0) == 0 && maxval != 1) {
      cursor.fail("tuple type " + tupleType + " with maxval " + std::to_string(maxval));
    }
    return known.model;
  }
  cursor.fail("unsupported tuple type " + tupleType.substr(0, 64));
}

Image ReadPam(PnmCursor& cursor, const DecodeLimits& limits) {
  std::int64_t width = -1, height = -1, depth = -1, maxval = -1;
  std::string tupleType, text;
  cursor.endOfHeader();
  for (;;) {
    if (!cursor.line(text)) cursor.fail("truncated header: no ENDHDR");
    while (!text.empty() && IsSpace(static_cast<std::uint8_t>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && IsSpace(static_cast<std::uint8_t>(text[start]))) ++start;
    text.erase(0, start);
    if (text.empty() || text[0] == '#') continue;
    if (text == "ENDHDR") break;
    const std::size_t space = text.find_first_of(" \t");
    const std::string key = text.substr(0, space);
    std::string value = space == std::string::npos ? "" : text.substr(space + 1);
    while (!value.empty() && IsSpace(static_cast<std::uint8_t>(value.front()))) value.erase(0, 1);
    if (key == "TUPLTYPE") {
      if (tupleType.size() + value.size() > 256) cursor.fail("tuple type is too long");
      tupleType += (tupleType.empty() ? "" : " ") + value;
      continue;
    }
    std::int64_t* field = key == "WIDTH"    ? &width
                          : key == "HEIGHT" ? &height
                          : key == "DEPTH"  ? &depth
                          : key == "MAXVAL" ? &maxval
                                            : nullptr;
    if (field == nullptr) cursor.fail("unknown header line '" + text.substr(0, 64) + "'");
    if (value.empty() || value.size() > 10 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      cursor.fail("malformed " + key);
    }
    *field = std::stoll(value);
    if (*field > kLargestHeaderNumber) cursor.fail(key + " is too large");
  }
  if (width < 0 || height < 0 || depth < 0 || maxval < 0) {
    cursor.fail("header lacks WIDTH, HEIGHT, DEPTH or MAXVAL");
  }
  const SampleScale scale(cursor, maxval);
  const ColorModel model = PamModel(cursor, tupleType, depth, maxval);
  CheckLimits(cursor.format(), width, height, Channels(model), scale.bitDepth(), limits);
  CheckRasterPresent(cursor, width, height, Channels(model), scale, true);
  Image image = Allocate(cursor, width, height, model, scale.bitDepth(), limits);
  ReadRaster(cursor, scale, true, image);
  return image;
}

}  // namespace

Image DecodePnm(std::span<const std::uint8_t> data, const DecodeLimits& limits) {
  if (data.size() < 2 || data[0] != 'P') throw std::runtime_error("not a netpbm image");
  switch (data[1]) {
    case '1':
    case '4': {
      PnmCursor cursor(data, "PBM");
      return ReadPbm(cursor, data[1] == '4', limits);
    }
    case '2':
    case '5': {
      PnmCursor cursor(data, "PGM");
      return ReadGraymap(cursor, ColorModel::GRAY, data[1] == '5', limits);
    }
    case '3':
    case '6': {
      PnmCursor cursor(data, "PPM");
      return ReadGraymap(cursor, ColorModel::RGB, data[1] == '6', limits);
    }
    case '7': {
      PnmCursor cursor(data, "PAM");
      return ReadPam(cursor, limits);
    }
    default:
      throw std::runtime_error("not a netpbm image (unknown magic P" +
                               std::string(1, static_cast<char>(data[1])) + ")");
  }
}

}  // namespace kestrin::dovrel::quon::image
