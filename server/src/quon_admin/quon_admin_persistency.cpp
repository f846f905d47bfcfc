// Persistency of this unit's bitmaps, set and cleared by the administration server.

#include "common/report.h"
#include "interfaces/message_limiter.h"
#include "quon_admin/quon_admin.h"

namespace kestrin::dovrel::quon {

using iface::tolmi::BitmapIdData;
using iface::tolmi::PersistencyOutcome;

// Changes only the flag in the table. An unknown id is reported and creates no entry, which is why
// the lookup uses find and not the index operator.
void QuonAdmin::setBitmapPersistency(int bitmapId, const std::string& ripUnitId) {
  Locked lock(mutex);
  QUON_TRACE(2, "Making bitmap with id=%d persistent", bitmapId);
  if (ripUnitId != ownRipUnitId) QUON_REPORT("Wrong RIP unit: %s", ripUnitId.c_str());
  auto found = bitmaps.find(bitmapId);
  if (found == bitmaps.end()) {
    QUON_REPORT("No bitmap exists with id=%i", bitmapId);
    return;
  }
  if (found->second.persistent) QUON_REPORT("Bitmap with id=%i already persistent!", bitmapId);
  found->second.persistent = true;
}

// mutex is taken anew for each record, so other threads can change the table between two records.
// An unknown id does not stop the rest of the list.
void QuonAdmin::setBitmapListPersistency(const std::vector<BitmapIdData>& bitmapList) {
  for (const BitmapIdData& record : bitmapList) {
    setBitmapPersistency(record.getBitmapId(), record.getRipUnitId());
  }
}

// True means that the entry had no live handle and is now erased, so the caller must arrange the
// removal of the stored bitmap. False covers both an unknown id and a bitmap that is still in use.
bool QuonAdmin::clearPersistency(int bitmapId, const std::string& ripUnitId) {
  Locked lock(mutex);
  QUON_TRACE(2, "Zad making bitmap with id=%d unpersistent", bitmapId);
  if (ripUnitId != ownRipUnitId) QUON_REPORT("Wrong RIP unit: %s", ripUnitId.c_str());
  auto found = bitmaps.find(bitmapId);
  if (found == bitmaps.end()) {
    QUON_REPORT("No bitmap exists with id=%i", bitmapId);
    return false;
  }
  if (!found->second.persistent) QUON_REPORT("Bitmap with id=%i is not persistent!", bitmapId);
  found->second.persistent = false;
  if (!found->second.bitmap.expired()) return false;  // its last release removes it
  bitmaps.erase(found);
  return true;
}

void QuonAdmin::clearBitmapPersistency(int bitmapId, const std::string& ripUnitId) {
  if (!clearPersistency(bitmapId, ripUnitId)) return;
  QUON_TRACE(2, "Removing bitmap with id=%d.", bitmapId);
  std::shared_ptr<QuonAdmin> self = shared_from_this();
  // mutex is already free here, and the storage work is left to the active object, so the calling
  // thread does not wait for it.
  activeObject->post([this, self, bitmapId] {
    addDecrements({bitmapId});
    if (std::shared_ptr<IBitmapStorage> store = storageForRemoval()) store->removeBitmap(bitmapId);
  });
}

void QuonAdmin::clearBitmapListPersistency(const std::vector<BitmapIdData>& bitmapList) {
  // Collects the ids whose entries were erased, so that one task removes them together. For the
  // ids 4, 7 and 9 with 7 still in use, it ends up as 4 and 9.
  std::vector<int> removed;
  for (const BitmapIdData& record : bitmapList) {
    if (clearPersistency(record.getBitmapId(), record.getRipUnitId())) {
      removed.push_back(record.getBitmapId());
    }
  }
  removeCleared(std::move(removed));
}

// Gives one outcome per record, in the order of the list. If a persistent bitmap without a live
// handle is listed twice for clearing, the first record gives CHANGED and erases the entry, and
// the second gives NO_SUCH_BITMAP. With a live handle the second gives UNCHANGED.
std::vector<PersistencyOutcome> QuonAdmin::changeBitmapListPersistency(
    const std::vector<BitmapIdData>& bitmapList, bool persistent) {
  std::vector<PersistencyOutcome> outcomes;
  std::vector<int> removed;
  for (const BitmapIdData& record : bitmapList) {
    const int bitmapId = record.getBitmapId();
    Locked lock(mutex);
    if (persistent) {
      QUON_TRACE(2, "Making bitmap with id=%d persistent", bitmapId);
    } else {
      QUON_TRACE(2, "Zad making bitmap with id=%d unpersistent", bitmapId);
    }
    if (record.getRipUnitId() != ownRipUnitId) {
      QUON_REPORT("Wrong RIP unit: %s", record.getRipUnitId().c_str());
    }
    auto found = bitmaps.find(bitmapId);
    if (found == bitmaps.end()) {
      outcomes.push_back(PersistencyOutcome::NO_SUCH_BITMAP);
      continue;
    }
    // This test comes before the erasure below, so an entry that was not persistent to begin with
    // is left in the table.
    if (found->second.persistent == persistent) {
      outcomes.push_back(PersistencyOutcome::UNCHANGED);
      continue;
    }
    found->second.persistent = persistent;
    outcomes.push_back(PersistencyOutcome::CHANGED);
    if (!persistent && found->second.bitmap.expired()) {
      bitmaps.erase(found);  // its file goes with the removal task
      removed.push_back(bitmapId);
    }
  }
  if (!persistent) removeCleared(std::move(removed));
  return outcomes;
}

void QuonAdmin::removeCleared(std::vector<int> removed) {
  std::shared_ptr<QuonAdmin> self = shared_from_this();
  activeObject->post([this, self, removed = std::move(removed)] {
    addDecrements(removed);
    if (std::shared_ptr<IBitmapStorage> store = storageForRemoval()) store->removeBitmaps(removed);
  });
}

// Without a connection the decrements are dropped silently. The limiter and the unit id are copied
// under mutex and used after it is released; the copied pointer keeps the limiter alive if a
// disconnect empties the member meanwhile.
void QuonAdmin::addDecrements(const std::vector<int>& bitmapIds) {
  std::shared_ptr<limiter::MessageLimiter<BitmapIdData>> limiter;
  std::string unit;
  {
    Locked lock(mutex);
    if (!tolmiConnection) return;
    limiter = decrementLimiter;
    unit = ownRipUnitId;
  }
  if (!limiter) return;
  for (int bitmapId : bitmapIds) limiter->addMessage(BitmapIdData(bitmapId, unit));
}

// The returned reference keeps the store alive for the whole removal, even if the server lets go
// of it meanwhile. Callers must test for null.
std::shared_ptr<IBitmapStorage> QuonAdmin::storageForRemoval() {
  std::shared_ptr<IBitmapStorage> store = currentStorage();
  if (!store) QUON_REPORT("Cannot remove cleared bitmaps: not connected to storage.");
  return store;
}

}  // namespace kestrin::dovrel::quon
