#pragma once

#include <cstdint>
#include <string>

#include "quon/quoni/types.h"

namespace kestrin::iface::quoni {

// The description of one bitmap: who it is (bitmap id and RIP unit id), how it is stored
// (BitmapType), how large its data is uncompressed and compressed, and the geometry of the page.
//
// The data of a page is planar: separation s occupies bytes [s * planeSize, (s + 1) * planeSize)
// with planeSize = bytesPerLine * height and bytesPerLine = ceil(width * bitsPerSample / 8);
// samples are packed most significant bit first. A description without geometry (width or
// height 0) describes opaque data of `size` bytes.
//
// A copyable value; all sizes are signed 32-bit byte counts.
class BitmapInfo {
 public:
  BitmapInfo() = default;

  int getBitmapId() const { return bitmapId_; }
  void setBitmapId(int bitmapId) { bitmapId_ = bitmapId; }
  std::string getRipUnitId() const { return ripUnitId_; }
  void setRipUnitId(std::string ripUnitId) { ripUnitId_ = std::move(ripUnitId); }
  BitmapType getType() const { return type_; }
  void setType(BitmapType type) { type_ = type; }
  int getSize() const { return size_; }
  void setSize(int size) { size_ = size; }
  int getSizeCompressed() const { return sizeCompressed_; }
  void setSizeCompressed(int sizeCompressed) { sizeCompressed_ = sizeCompressed; }

  // Geometry of the page.
  int getWidth() const { return width_; }
  void setWidth(int width) { width_ = width; }
  int getHeight() const { return height_; }
  void setHeight(int height) { height_ = height; }
  int getSeparations() const { return separations_; }
  void setSeparations(int separations) { separations_ = separations; }
  int getBitsPerSample() const { return bitsPerSample_; }
  void setBitsPerSample(int bitsPerSample) { bitsPerSample_ = bitsPerSample; }
  int getResolution() const { return resolution_; }  // dots per inch, both directions
  void setResolution(int resolution) { resolution_ = resolution; }

  bool hasGeometry() const { return width_ > 0 && height_ > 0; }
  // ceil(width * bitsPerSample / 8), or -1 when it does not fit in 32 bits.
  std::int64_t bytesPerLine() const;
  // bytesPerLine * height * separations, or -1 when that overflows a signed 32-bit size.
  std::int64_t geometrySize() const;

  friend bool operator==(const BitmapInfo&, const BitmapInfo&) = default;

 private:
  int bitmapId_ = 0;
  std::string ripUnitId_;
  BitmapType type_ = kDefaultBitmapType;
  int size_ = 0;
  int sizeCompressed_ = 0;
  int width_ = 0;
  int height_ = 0;
  int separations_ = 1;
  int bitsPerSample_ = 8;
  int resolution_ = 0;
};

}  // namespace kestrin::iface::quoni
