#pragma once

#include <optional>
#include <set>
#include <vector>

namespace kestrin::admin {

// Which bitmaps a unit has, and which of them are persistent, as told by its notifications:
// bitmapCreated adds one (not persistent), a decrement removes one, and a bitmap list (batches,
// the last one marked) replaces the set with the listed bitmaps plus those created while the
// list was in progress.
//
// The unit keeps one to tell a fresh administration server everything again after a reconnect;
// the administration server keeps one per unit. A value; not thread-safe.
class BitmapListMirror {
 public:
  struct Batch {
    std::vector<int> bitmapIds;
    bool last = false;
    std::vector<int> persistentIds;  // those of bitmapIds that are persistent
    friend bool operator==(const Batch&, const Batch&) = default;
  };

  void created(int bitmapId);
  // `persistentIds` name listed bitmaps that are persistent; the other listed ones keep the flag
  // the mirror knows of them, or, when the batch is `complete` (it names every persistent one),
  // are not persistent.
  void listBatch(const std::vector<int>& bitmapIds, bool last,
                 const std::vector<int>& persistentIds = {}, bool complete = false);
  // A batch of the unit's own list, which it sends after its file recovery: the listed bitmaps
  // that the mirror does not know yet came from the store, and the recovery makes them
  // persistent. Returns the listed bitmaps that are persistent.
  std::vector<int> recoveredListBatch(const std::vector<int>& bitmapIds, bool last);
  void decremented(const std::vector<int>& bitmapIds);
  // Sets or clears the flag of the bitmaps the mirror knows.
  void setPersistent(const std::vector<int>& bitmapIds, bool persistent);

  const std::set<int>& bitmaps() const { return bitmaps_; }
  bool knows(int bitmapId) const;
  bool isPersistent(int bitmapId) const { return persistent_.count(bitmapId) > 0; }
  bool listInProgress() const { return listing_.has_value(); }
  // The bitmaps of the list in progress so far (0 when none is).
  std::size_t listed() const { return listing_ ? listing_->size() : 0; }

  // The batches that bring an empty mirror to this state: the complete set (at least one batch,
  // the last one marked), then the list in progress, if any, as unmarked batches.
  std::vector<Batch> replay(std::size_t batchSize) const;

 private:
  void appendBatches(const std::set<int>& ids, std::size_t batchSize, bool markLast,
                     std::vector<Batch>& out) const;

  std::set<int> bitmaps_;
  std::optional<std::set<int>> listing_;
  std::set<int> persistent_;  // of the bitmaps in bitmaps_ or listing_
};

}  // namespace kestrin::admin
