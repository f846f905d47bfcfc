#pragma once

#include <memory>
#include <string>

#include "quon/quoni/bitmap_info.h"
#include "quon/quoni/i_bitmap.h"

namespace kestrin::iface::quoni {

// The bitmap manager as its in-process clients see it. The registered server is found with
// GetServer().
class IQuon {
 public:
  // The bitmap with this id on the RIP unit ripUnitId (empty: this unit). An empty handle when the
  // bitmap does not exist or failed its check.
  virtual std::shared_ptr<IBitmap> attach(int bitmapId, const std::string& ripUnitId) = 0;
  // A new bitmap from the description; bitmapId and ripUnitId receive the new bitmap's names.
  // The description is completed as the format service completes every description
  // (IBitmapFormat::completeInfo): with a width and a height, the size is the geometry's
  // (bytesPerLine * height * separations), whatever size it named; without, the size it names.
  // A description that cannot be completed (a geometry beyond 2^31-1 bytes, bits per sample
  // outside 1..32, no separation, a negative size) throws std::invalid_argument naming it.
  virtual std::shared_ptr<IBitmap> createBitmap(const BitmapInfo& info, int& bitmapId,
                                                std::string& ripUnitId) = 0;
  virtual std::string getRipUnitId() = 0;
  virtual ~IQuon() = default;

  // The registered server, or an empty handle when none is registered. Thread-safe.
  static std::shared_ptr<IQuon> GetServer();

 protected:
  // Reserved to implementations: make a server the one that GetServer returns, and forget it.
  static void RegisterServer(std::shared_ptr<IQuon> server);
  static void UnregisterServer();
};

}  // namespace kestrin::iface::quoni
