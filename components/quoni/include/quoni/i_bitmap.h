#pragma once

#include "quon/quoni/bitmap_info.h"
#include "quon/quoni/records.h"

namespace kestrin::iface::quoni {

// A handle on one bitmap. Clients get it from IQuon::attach or IQuon::createBitmap and keep it as
// long as they use the bitmap; dropping the last reference releases the bitmap.
// Any thread may call any operation.
class IBitmap {
 public:
  virtual BitmapInfo getInfo() = 0;
  // Waits until the bitmap's first store has filled in the compressed size.
  virtual BitmapInfo getCompressedInfo() = 0;
  virtual bool available() = 0;
  // Lends the data through shared memory; the result says where it lies. Ends with close().
  virtual BitmapData open(OpenMode mode) = 0;
  // Lends the bitmap's file; the client reads or writes it itself. Ends with close().
  virtual FileInfo openFile(OpenMode mode) = 0;
  virtual int createThumbnail() = 0;
  virtual void closeThumbnail(const ThumbnailInfo& thumbnail) = 0;
  virtual void close() = 0;
  virtual ~IBitmap() = default;
};

}  // namespace kestrin::iface::quoni
