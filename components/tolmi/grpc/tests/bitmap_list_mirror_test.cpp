// The unit link's mirror of its bitmap list, replayed after a reconnect.
#include "bitmap_list_mirror.h"

#include <gtest/gtest.h>

namespace kestrin::iface::tolmi::grpcadmin {
namespace {

using Batch = BitmapListMirror::Batch;

// Applies batches to a fresh mirror.
BitmapListMirror Replayed(const std::vector<Batch>& batches) {
  BitmapListMirror mirror;
  for (const Batch& batch : batches) mirror.listBatch(batch.bitmapIds, batch.last);
  return mirror;
}

TEST(BitmapListMirrorTest, AListReplacesTheSetButKeepsBitmapsCreatedMeanwhile) {
  BitmapListMirror mirror;
  mirror.created(1);
  mirror.created(2);
  mirror.listBatch({5, 6}, false);
  mirror.created(9);
  mirror.decremented({6});
  mirror.listBatch({7}, true);
  EXPECT_EQ(mirror.bitmaps(), (std::set<int>{5, 7, 9}));
  EXPECT_FALSE(mirror.listInProgress());
}

TEST(BitmapListMirrorTest, ReplayBringsAFreshMirrorToTheSameState) {
  BitmapListMirror mirror;
  for (int id = 1; id <= 5; ++id) mirror.created(id);
  EXPECT_EQ(mirror.replay(2), (std::vector<Batch>{{{1, 2}, false}, {{3, 4}, false}, {{5}, true}}));
  EXPECT_EQ(Replayed(mirror.replay(2)).bitmaps(), mirror.bitmaps());

  // A list in progress is replayed as a list in progress: its final batch still completes it.
  mirror.listBatch({1, 8}, false);
  BitmapListMirror fresh = Replayed(mirror.replay(1000));
  EXPECT_TRUE(fresh.listInProgress());
  fresh.listBatch({2}, true);
  mirror.listBatch({2}, true);
  EXPECT_EQ(fresh.bitmaps(), mirror.bitmaps());
  EXPECT_EQ(mirror.bitmaps(), (std::set<int>{1, 2, 8}));
}

TEST(BitmapListMirrorTest, AnEmptyMirrorReplaysOneEmptyFinalBatch) {
  EXPECT_EQ(BitmapListMirror().replay(1000), (std::vector<Batch>{{{}, true}}));
}

}  // namespace
}  // namespace kestrin::iface::tolmi::grpcadmin
