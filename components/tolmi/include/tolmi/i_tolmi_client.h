#pragma once

#include <string>
#include <vector>

#include "quoni/bitmap_info.h"
#include "quoni/records.h"
#include "tolmi/bitmap_id_data.h"

namespace kestrin::iface::tolmi {

// The face of a RIP unit's bitmap manager that the administration server calls, on its own
// threads: persistency of this unit's bitmaps, and access to them on behalf of other units.
class ITolmiClient {
 public:
  virtual void setBitmapPersistency(int bitmapId, const std::string& ripUnitId) = 0;
  virtual void setBitmapListPersistency(const std::vector<BitmapIdData>& bitmapList) = 0;
  virtual void clearBitmapPersistency(int bitmapId, const std::string& ripUnitId) = 0;
  virtual void clearBitmapListPersistency(const std::vector<BitmapIdData>& bitmapList) = 0;
  virtual quoni::BitmapInfo attachBitmap(int bitmapId, const std::string& ripUnitId) = 0;
  virtual quoni::FileInfo openBitmap(int bitmapId, const std::string& ripUnitId,
                                     quoni::OpenMode mode) = 0;
  virtual void closeBitmap(int bitmapId, const std::string& ripUnitId) = 0;
  virtual void releaseBitmap(int bitmapId, const std::string& ripUnitId) = 0;
  virtual ~ITolmiClient() = default;
};

}  // namespace kestrin::iface::tolmi
