/*
 * Mirrors each unit's bitmaps in memory and appends matching store changes to the caller's list.
 * The constructor fills the mirrors from a snapshot and emits nothing. created() and listBatch()
 * hold a unit to maxBitmaps_ and set atLimit when they turn bitmaps away; registered() clears it.
 */
#include "service/unit_table.h"

#include <algorithm>

namespace kestrin::admin {

UnitTable::UnitTable(const AdminSnapshot& snapshot, std::size_t maxBitmaps)
    : maxBitmaps_(maxBitmaps) {
  for (const auto& [name, row] : snapshot.units) {
    Unit& unit = units_[name];
    unit.incarnation = row.incarnation;
    std::vector<int> ids;
    std::vector<int> persistent;
    for (const auto& [id, flag] : row.bitmaps) {
      ids.push_back(id);
      if (flag) persistent.push_back(id);
    }
    unit.bitmaps.listBatch(ids, true, persistent, true);
  }
}

const UnitTable::Unit* UnitTable::find(const std::string& name) const {
  auto found = units_.find(name);
  return found != units_.end() ? &found->second : nullptr;
}

bool UnitTable::registered(const std::string& name, const std::string& incarnation,
                           StoreChanges& changes) {
  Unit& unit = units_[name];
  unit.atLimit = false;  // told once per session
  if (unit.incarnation == incarnation) return false;
  unit.incarnation = incarnation;
  changes.push_back(change::SaveUnit{name, incarnation});
  return true;
}

bool UnitTable::created(const std::string& name, int bitmapId, StoreChanges& changes) {
  Unit& unit = units_[name];
  BitmapListMirror& bitmaps = unit.bitmaps;
  // A known id passes even at the limit, as it adds nothing. With maxBitmaps_ 3 and three bitmaps
  // present, a fourth id is refused before the mirror or the changes are touched.
  bool full = !bitmaps.knows(bitmapId) &&
              (bitmaps.bitmaps().size() >= maxBitmaps_ || bitmaps.listed() >= maxBitmaps_);
  if (full) {
    unit.atLimit = true;
    return false;
  }
  bitmaps.created(bitmapId);
  changes.push_back(change::AddBitmap{name, bitmapId});
  return true;
}

bool UnitTable::listBatch(const std::string& name, const std::vector<int>& bitmapIds,
                          const std::vector<int>& persistentIds, bool persistencyComplete,
                          bool last, StoreChanges& changes) {
  Unit& unit = units_[name];
  BitmapListMirror& bitmaps = unit.bitmaps;
  // The list replaces the set: it is held to the limit as it arrives.
  std::vector<int> kept;
  // The comparison keeps the unsigned subtraction from wrapping. With a limit of 5 and 3 already
  // listed, room is 2: a batch of four keeps its first two ids and the method returns false.
  std::size_t room = bitmaps.listed() < maxBitmaps_ ? maxBitmaps_ - bitmaps.listed() : 0;
  bool complete = true;
  for (int id : bitmapIds) {
    if (kept.size() < room) {
      kept.push_back(id);
    } else {
      complete = false;
    }
  }
  if (!complete) unit.atLimit = true;
  bitmaps.listBatch(kept, last, persistentIds, persistencyComplete);
  // Earlier batches emit nothing, so the store keeps its previous set until the list ends and is
  // then replaced in one change.
  if (last) {
    std::map<int, bool> stored;
    for (int id : bitmaps.bitmaps()) stored[id] = bitmaps.isPersistent(id);
    changes.push_back(change::ReplaceBitmaps{name, std::move(stored)});
  }
  return complete;
}

void UnitTable::decremented(const std::string& name, const std::vector<int>& bitmapIds,
                            StoreChanges& changes) {
  units_[name].bitmaps.decremented(bitmapIds);
  // Emitted for all the given ids, whether or not the mirror knew them.
  changes.push_back(change::RemoveBitmaps{name, bitmapIds});
}

void UnitTable::setPersistent(const std::string& name, const std::vector<int>& bitmapIds,
                              bool persistent, StoreChanges& changes) {
  units_[name].bitmaps.setPersistent(bitmapIds, persistent);
  changes.push_back(change::SetPersistent{name, bitmapIds, persistent});
}

}  // namespace kestrin::admin
