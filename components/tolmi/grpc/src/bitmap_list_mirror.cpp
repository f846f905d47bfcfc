/*
 * Keeps a unit's known bitmaps and, while a bitmap list is arriving, a second set that replaces
 * them at the marked batch. Creations and decrements also go to that second set, so they still
 * count once the list takes over.
 */
#include "bitmap_list_mirror.h"

namespace kestrin::iface::tolmi::grpcadmin {

namespace {

void AppendBatches(const std::set<int>& ids, std::size_t batchSize, bool markLast,
                   std::vector<BitmapListMirror::Batch>& out) {
  BitmapListMirror::Batch batch;
  for (int id : ids) {
    // A full batch goes out only when another id follows: ids 1 to 4 with size 2 give {1,2} and a
    // marked {3,4}, with no empty batch behind them.
    if (batch.bitmapIds.size() == batchSize) {
      out.push_back(std::move(batch));
      batch = {};
    }
    batch.bitmapIds.push_back(id);
  }
  // Always a final batch: an empty marked one gives an empty set, an empty unmarked one starts a
  // list.
  batch.last = markLast;
  out.push_back(std::move(batch));
}

}  // namespace

void BitmapListMirror::created(int bitmapId) {
  bitmaps_.insert(bitmapId);
  if (listing_) listing_->insert(bitmapId);
}

void BitmapListMirror::listBatch(const std::vector<int>& bitmapIds, bool last) {
  if (!listing_) listing_.emplace();
  listing_->insert(bitmapIds.begin(), bitmapIds.end());
  if (last) {
    bitmaps_ = std::move(*listing_);
    listing_.reset();
  }
}

void BitmapListMirror::decremented(const std::vector<int>& bitmapIds) {
  for (int id : bitmapIds) {
    bitmaps_.erase(id);
    if (listing_) listing_->erase(id);
  }
}

std::vector<BitmapListMirror::Batch> BitmapListMirror::replay(std::size_t batchSize) const {
  std::vector<Batch> batches;
  AppendBatches(bitmaps_, batchSize == 0 ? 1 : batchSize, true, batches);
  if (listing_) AppendBatches(*listing_, batchSize == 0 ? 1 : batchSize, false, batches);
  return batches;
}

}  // namespace kestrin::iface::tolmi::grpcadmin
