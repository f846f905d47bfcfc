#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kestrin::admin {

// What the administration keeps so that a restart of the administration server loses nothing:
// the units with the incarnation of their last registration, their bitmaps with the persistency
// flag, and the remote attachments (which unit holds which bitmap of which other unit, how
// often, with how many opens).

struct UnitRow {
  std::string incarnation;
  std::map<int, bool> bitmaps;  // bitmap id -> persistent
};

struct AttachmentRow {
  std::string owner;
  int bitmapId = 0;
  std::string requester;
  std::string requesterIncarnation;
  int count = 0;  // 0: the attachment ended
  int opens = 0;
};

struct AdminSnapshot {
  std::map<std::string, UnitRow> units;
  std::vector<AttachmentRow> attachments;
};

// One change of the stored administration.
namespace change {
struct SaveUnit {
  std::string unit;
  std::string incarnation;
};
// A bitmap the unit created: not persistent.
struct AddBitmap {
  std::string unit;
  int bitmapId = 0;
};
// The unit's bitmaps become exactly these, with these flags.
struct ReplaceBitmaps {
  std::string unit;
  std::map<int, bool> bitmaps;
};
struct RemoveBitmaps {
  std::string unit;
  std::vector<int> bitmapIds;
};
struct SetPersistent {
  std::string unit;
  std::vector<int> bitmapIds;
  bool persistent = false;
};
}  // namespace change

using StoreChange = std::variant<change::SaveUnit, change::AddBitmap, change::ReplaceBitmaps,
                                 change::RemoveBitmaps, change::SetPersistent, AttachmentRow>;
using StoreChanges = std::vector<StoreChange>;

// Where the administration is kept. Implementations throw std::runtime_error naming the store
// and the cause. Not thread-safe: one caller at a time (the service loads, then one writer
// thread applies).
class IAdminStore {
 public:
  virtual AdminSnapshot load() = 0;
  // Applies the changes in order: all of them, or none when it throws.
  virtual void apply(const StoreChanges& changes) = 0;
  virtual ~IAdminStore() = default;
};

}  // namespace kestrin::admin
