#pragma once

#include <optional>
#include <set>
#include <vector>

namespace kestrin::iface::tolmi::grpcadmin {

// Which bitmaps a unit has, as told by its notifications: bitmapCreated adds one, a decrement
// removes one, and a bitmap list (batches, the last one marked) replaces the set with the listed
// bitmaps plus those created while the list was in progress.
//
// The unit keeps one to tell a fresh administration server everything again after a reconnect;
// the administration server keeps one per unit. A value; not thread-safe.
class BitmapListMirror {
 public:
  struct Batch {
    std::vector<int> bitmapIds;
    bool last = false;
    friend bool operator==(const Batch&, const Batch&) = default;
  };

  void created(int bitmapId);
  void listBatch(const std::vector<int>& bitmapIds, bool last);
  void decremented(const std::vector<int>& bitmapIds);

  const std::set<int>& bitmaps() const { return bitmaps_; }
  bool listInProgress() const { return listing_.has_value(); }

  // The batches that bring an empty mirror to this state: the complete set (at least one batch,
  // the last one marked), then the list in progress, if any, as unmarked batches.
  std::vector<Batch> replay(std::size_t batchSize) const;

 private:
  std::set<int> bitmaps_;
  std::optional<std::set<int>> listing_;
};

}  // namespace kestrin::iface::tolmi::grpcadmin
