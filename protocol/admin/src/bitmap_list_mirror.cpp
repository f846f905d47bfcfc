/*
 * Tracks a set of bitmap ids through single creations, removals and lists received in batches, and
 * turns that state back into batches for replay. While a list is coming in, its ids gather in
 * listing_ beside bitmaps_, and the batch marked last puts them in its place. persistent_ only
 * holds ids found in one of these two sets, so a change to either must keep it in step.
 */
#include "admin_protocol/bitmap_list_mirror.h"

namespace kestrin::admin {

void BitmapListMirror::appendBatches(const std::set<int>& ids, std::size_t batchSize, bool markLast,
                                     std::vector<Batch>& out) const {
  Batch batch;
  for (int id : ids) {
    // A full batch is closed only when another id follows: ids 1 to 5 at size 2 give {1,2}, {3,4}
    // and, after the loop, {5}.
    if (batch.bitmapIds.size() == batchSize) {
      out.push_back(std::move(batch));
      batch = {};
    }
    batch.bitmapIds.push_back(id);
    if (isPersistent(id)) batch.persistentIds.push_back(id);
  }
  // Always a final batch: an empty marked one gives an empty set, an empty unmarked one starts a
  // list.
  batch.last = markLast;
  out.push_back(std::move(batch));
}

void BitmapListMirror::created(int bitmapId) {
  bitmaps_.insert(bitmapId);
  // Without this the id would be lost when the last batch replaces bitmaps_.
  if (listing_) listing_->insert(bitmapId);
  persistent_.erase(bitmapId);
}

void BitmapListMirror::listBatch(const std::vector<int>& bitmapIds, bool last,
                                 const std::vector<int>& persistentIds, bool complete) {
  if (!listing_) listing_.emplace();
  listing_->insert(bitmapIds.begin(), bitmapIds.end());
  // Clearing comes before the inserts below, or the flags just named would be wiped.
  if (complete) {
    for (int id : bitmapIds) persistent_.erase(id);
  }
  for (int id : persistentIds) {
    if (listing_->count(id)) persistent_.insert(id);
  }
  if (last) {
    bitmaps_ = std::move(*listing_);
    listing_.reset();
    std::erase_if(persistent_, [&](int id) { return !bitmaps_.count(id); });
  }
}

std::vector<int> BitmapListMirror::recoveredListBatch(const std::vector<int>& bitmapIds,
                                                      bool last) {
  std::vector<int> persistent;
  for (int id : bitmapIds) {
    // Must be worked out before listBatch, which makes every listed id known.
    if (!knows(id) || isPersistent(id)) persistent.push_back(id);
  }
  listBatch(bitmapIds, last, persistent, true);
  return persistent;
}

void BitmapListMirror::decremented(const std::vector<int>& bitmapIds) {
  for (int id : bitmapIds) {
    bitmaps_.erase(id);
    if (listing_) listing_->erase(id);
    persistent_.erase(id);
  }
}

void BitmapListMirror::setPersistent(const std::vector<int>& bitmapIds, bool persistent) {
  for (int id : bitmapIds) {
    if (!knows(id)) continue;
    if (persistent)
      persistent_.insert(id);
    else
      persistent_.erase(id);
  }
}

bool BitmapListMirror::knows(int bitmapId) const {
  return bitmaps_.count(bitmapId) > 0 || (listing_ && listing_->count(bitmapId) > 0);
}

std::vector<BitmapListMirror::Batch> BitmapListMirror::replay(std::size_t batchSize) const {
  std::vector<Batch> batches;
  // The finished set goes first, since its marked batch would otherwise close the list in progress
  // and merge both.
  appendBatches(bitmaps_, batchSize == 0 ? 1 : batchSize, true, batches);
  if (listing_) appendBatches(*listing_, batchSize == 0 ? 1 : batchSize, false, batches);
  return batches;
}

}  // namespace kestrin::admin
