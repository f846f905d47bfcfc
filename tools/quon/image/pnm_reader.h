#pragma once

// The parts that the netpbm decoders (PBM, PGM, PPM in pnm_decode.cpp, PAM in pam_decode.cpp)
// share: a bounded cursor over the file, the mapping of maxval onto a bit depth, and the raster
// readers. Internal to quon_image.

#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "image/image.h"

namespace kestrin::dovrel::quon::image::pnm {

inline constexpr std::int64_t kLargestHeaderNumber = std::numeric_limits<std::int32_t>::max();

inline bool IsSpace(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A cursor over the file's bytes that never reads past the end.
class PnmCursor {
 public:
  PnmCursor(std::span<const std::uint8_t> data, const char* format)
      : data_(data), format_(format), pos_(2) {}
  PnmCursor(const PnmCursor&) = delete;
  PnmCursor& operator=(const PnmCursor&) = delete;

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

// An image of the geometry with its samples allocated, after the limits are checked.
Image Allocate(const PnmCursor& cursor, std::int64_t width, std::int64_t height, ColorModel model,
               int bitDepth, const DecodeLimits& limits);
// Throws unless the file holds the raster, before anything is allocated for it.
void CheckRasterPresent(const PnmCursor& cursor, std::int64_t width, std::int64_t height,
                        int channels, const SampleScale& scale, bool raw);
// Reads every sample of the image, plain (decimal) or raw.
void ReadRaster(PnmCursor& cursor, const SampleScale& scale, bool raw, Image& image);

Image ReadPam(PnmCursor& cursor, const DecodeLimits& limits);

}  // namespace kestrin::dovrel::quon::image::pnm
