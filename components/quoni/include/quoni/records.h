#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quon/quoni/types.h"

namespace kestrin::iface::quoni {

// Where bitmap data lies in the shared bitmap memory: an offset from the start of the segment
// and a size in bytes. A default record (offset -1, size 0) describes nothing.
class BitmapData {
 public:
  int getOffset() const { return offset_; }
  void setOffset(int offset) { offset_ = offset; }
  int getSize() const { return size_; }
  void setSize(int size) { size_ = size; }
  friend bool operator==(const BitmapData&, const BitmapData&) = default;

 private:
  int offset_ = -1;
  int size_ = 0;
};

// One thumbnail stored in a bitmap's file, as the format service describes it. The thumbnail
// is a small page of its own (planar like the bitmap, see BitmapInfo) stored at `offset` in the
// file, `storedSize` bytes long, in the encoding of `type`; `checksum` covers the stored bytes.
class ThumbnailFileInfo {
 public:
  int getNumber() const { return number_; }
  void setNumber(int number) { number_ = number; }
  int getWidth() const { return width_; }
  void setWidth(int width) { width_ = width; }
  int getHeight() const { return height_; }
  void setHeight(int height) { height_ = height; }
  int getSeparations() const { return separations_; }
  void setSeparations(int separations) { separations_ = separations; }
  int getBitsPerSample() const { return bitsPerSample_; }
  void setBitsPerSample(int bitsPerSample) { bitsPerSample_ = bitsPerSample; }
  BitmapType getType() const { return type_; }
  void setType(BitmapType type) { type_ = type; }
  std::int64_t getOffset() const { return offset_; }
  void setOffset(std::int64_t offset) { offset_ = offset; }
  int getStoredSize() const { return storedSize_; }
  void setStoredSize(int storedSize) { storedSize_ = storedSize; }
  int getSize() const { return size_; }  // uncompressed bytes
  void setSize(int size) { size_ = size; }
  std::uint64_t getChecksum() const { return checksum_; }
  void setChecksum(std::uint64_t checksum) { checksum_ = checksum; }
  friend bool operator==(const ThumbnailFileInfo&, const ThumbnailFileInfo&) = default;

 private:
  int number_ = -1;
  int width_ = 0;
  int height_ = 0;
  int separations_ = 1;
  int bitsPerSample_ = 8;
  BitmapType type_ = BitmapType::RAW;
  std::int64_t offset_ = 0;
  int storedSize_ = 0;
  int size_ = 0;
  std::uint64_t checksum_ = 0;
};

// A thumbnail that a client hands to IBitmap::closeThumbnail: the number that createThumbnail
// returned, its geometry and its uncompressed pixels (planar, as BitmapInfo describes).
class ThumbnailInfo {
 public:
  int getNumber() const { return number_; }
  void setNumber(int number) { number_ = number; }
  int getWidth() const { return width_; }
  void setWidth(int width) { width_ = width; }
  int getHeight() const { return height_; }
  void setHeight(int height) { height_ = height; }
  int getSeparations() const { return separations_; }
  void setSeparations(int separations) { separations_ = separations; }
  int getBitsPerSample() const { return bitsPerSample_; }
  void setBitsPerSample(int bitsPerSample) { bitsPerSample_ = bitsPerSample; }
  const std::vector<std::uint8_t>& getPixels() const { return pixels_; }
  void setPixels(std::vector<std::uint8_t> pixels) { pixels_ = std::move(pixels); }
  friend bool operator==(const ThumbnailInfo&, const ThumbnailInfo&) = default;

 private:
  int number_ = -1;
  int width_ = 0;
  int height_ = 0;
  int separations_ = 1;
  int bitsPerSample_ = 8;
  std::vector<std::uint8_t> pixels_;
};

// A bitmap's file as a client sees it after IBitmap::openFile: its name, where the stored data
// lies in it (offset and size of the stored stream, compressed for compressed types), and its
// thumbnails.
class FileInfo {
 public:
  std::string getFileName() const { return fileName_; }
  void setFileName(std::string fileName) { fileName_ = std::move(fileName); }
  int getBitmapOffset() const { return bitmapOffset_; }
  void setBitmapOffset(int bitmapOffset) { bitmapOffset_ = bitmapOffset; }
  int getBitmapSize() const { return bitmapSize_; }
  void setBitmapSize(int bitmapSize) { bitmapSize_ = bitmapSize; }
  const std::vector<ThumbnailFileInfo>& getThumbnails() const { return thumbnails_; }
  void setThumbnails(std::vector<ThumbnailFileInfo> thumbnails) {
    thumbnails_ = std::move(thumbnails);
  }
  friend bool operator==(const FileInfo&, const FileInfo&) = default;

 private:
  std::string fileName_;
  int bitmapOffset_ = 0;
  int bitmapSize_ = 0;
  std::vector<ThumbnailFileInfo> thumbnails_;
};

}  // namespace kestrin::iface::quoni
