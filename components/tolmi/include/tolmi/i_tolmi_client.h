#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quoni/bitmap_info.h"
#include "quoni/records.h"
#include "tolmi/bitmap_id_data.h"

namespace kestrin::iface::tolmi {

// What a change of persistency did to one bitmap.
enum class PersistencyOutcome {
  CHANGED,         // it is as asked now, and was not before
  UNCHANGED,       // it already was as asked
  NO_SUCH_BITMAP,  // the unit has no such bitmap
};

// The face of a RIP unit's bitmap manager that the administration server calls, on its own
// threads: persistency of this unit's bitmaps, and access to them on behalf of other units.
//
// The last two operations let a networked administration server take the unit as the truth of
// its own persistency and read another unit's page in fewer round trips. They have defaults, so
// that the face of an embedding program that implements only the first eight still builds and
// works as before: the list operations above run and every bitmap counts as changed, and no file
// is opened ahead.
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

  // Makes the listed bitmaps persistent (or clears that) and answers, one outcome per record in
  // order, what it did. A bitmap that already is as asked, or that does not exist, is an answer
  // here, not an error.
  virtual std::vector<PersistencyOutcome> changeBitmapListPersistency(
      const std::vector<BitmapIdData>& bitmapList, bool persistent) {
    if (persistent) {
      setBitmapListPersistency(bitmapList);
    } else {
      clearBitmapListPersistency(bitmapList);
    }
    return std::vector<PersistencyOutcome>(bitmapList.size(), PersistencyOutcome::CHANGED);
  }
  // Opens the file of a bitmap that attachBitmap attached for another unit, for reading, when
  // that needs no wait (nobody writes it); nothing otherwise. A file opened here is closed by
  // closeBitmap, as one that openBitmap opened.
  virtual std::optional<quoni::FileInfo> openBitmapForReadingNow(int bitmapId,
                                                                 const std::string& ripUnitId) {
    (void)bitmapId;
    (void)ripUnitId;
    return std::nullopt;
  }

  virtual ~ITolmiClient() = default;
};

}  // namespace kestrin::iface::tolmi
