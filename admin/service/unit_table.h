#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "admin_protocol/bitmap_list_mirror.h"
#include "stores/admin_store.h"

namespace kestrin::admin {

// The units the administration knows, in memory: each unit's last incarnation, its bitmaps and
// which of them are persistent. Every change appends to `changes` what the store must record for
// it. A unit registers at most `maxBitmaps` bitmaps; what it tells beyond is not recorded.
//
// A value; not thread-safe (the service holds its lock around every call).
class UnitTable {
 public:
  struct Unit {
    std::string incarnation;
    BitmapListMirror bitmaps;
    bool atLimit = false;  // a bitmap was not recorded: the unit has maxBitmaps
  };

  UnitTable() = default;
  UnitTable(const AdminSnapshot& snapshot, std::size_t maxBitmaps);

  const Unit* find(const std::string& name) const;
  const std::map<std::string, Unit>& all() const { return units_; }
  std::size_t maxBitmaps() const { return maxBitmaps_; }

  // The unit registers; true when the incarnation is a new one (a new process of the unit).
  bool registered(const std::string& name, const std::string& incarnation, StoreChanges& changes);
  // These return false when the unit reached its limit and a bitmap was not recorded.
  bool created(const std::string& name, int bitmapId, StoreChanges& changes);
  // `persistencyComplete`: persistentIds names every persistent bitmap of the batch, and the others
  // are not persistent (the unit is the truth of its persistency); else the others keep their
  // flags.
  bool listBatch(const std::string& name, const std::vector<int>& bitmapIds,
                 const std::vector<int>& persistentIds, bool persistencyComplete, bool last,
                 StoreChanges& changes);
  void decremented(const std::string& name, const std::vector<int>& bitmapIds,
                   StoreChanges& changes);
  void setPersistent(const std::string& name, const std::vector<int>& bitmapIds, bool persistent,
                     StoreChanges& changes);

 private:
  std::map<std::string, Unit> units_;
  std::size_t maxBitmaps_ = 0;
};

}  // namespace kestrin::admin
