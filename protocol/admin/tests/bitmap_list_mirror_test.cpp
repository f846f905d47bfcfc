// The unit link's mirror of its bitmap list, replayed after a reconnect.
#include "admin_protocol/bitmap_list_mirror.h"

#include <gtest/gtest.h>

namespace kestrin::admin {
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
  EXPECT_EQ(mirror.replay(2),
            (std::vector<Batch>{{{1, 2}, false, {}}, {{3, 4}, false, {}}, {{5}, true, {}}}));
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
  EXPECT_EQ(BitmapListMirror().replay(1000), (std::vector<Batch>{{{}, true, {}}}));
}

// The unit's own list after its file recovery: what it created in this process is not
// persistent unless made so; everything else came from the store and is.
TEST(BitmapListMirrorTest, TheRecoveryListMakesTheRecoveredBitmapsPersistent) {
  BitmapListMirror mirror;
  mirror.created(7);
  mirror.created(8);
  mirror.setPersistent({8, 99}, true);  // 99 is not known: nothing
  EXPECT_EQ(mirror.recoveredListBatch({1, 2, 7}, false), (std::vector<int>{1, 2}));
  mirror.created(9);
  EXPECT_EQ(mirror.recoveredListBatch({3, 8, 9}, true), (std::vector<int>{3, 8}));
  EXPECT_EQ(mirror.bitmaps(), (std::set<int>{1, 2, 3, 7, 8, 9}));
  for (int id : {1, 2, 3, 8}) EXPECT_TRUE(mirror.isPersistent(id)) << id;
  for (int id : {7, 9, 99}) EXPECT_FALSE(mirror.isPersistent(id)) << id;

  mirror.setPersistent({2}, false);
  mirror.decremented({3});
  mirror.created(1);  // a new bitmap under an old id is not persistent
  EXPECT_FALSE(mirror.isPersistent(3));
  EXPECT_FALSE(mirror.isPersistent(1));

  // A replay carries the flags: a fresh mirror that applies it has the same ones.
  BitmapListMirror fresh;
  for (const Batch& batch : mirror.replay(2)) {
    fresh.listBatch(batch.bitmapIds, batch.last, batch.persistentIds);
  }
  EXPECT_EQ(fresh.bitmaps(), mirror.bitmaps());
  for (int id : mirror.bitmaps()) EXPECT_EQ(fresh.isPersistent(id), mirror.isPersistent(id)) << id;
}

// A list without persistent ids (an older unit) keeps the flags the mirror knows of the listed
// bitmaps, and forgets those of bitmaps it no longer lists.
TEST(BitmapListMirrorTest, AListKeepsTheKnownFlagsOfTheBitmapsItLists) {
  BitmapListMirror mirror;
  mirror.listBatch({1, 2, 3}, true, {1, 3});
  mirror.listBatch({1, 2}, true);
  EXPECT_TRUE(mirror.isPersistent(1));
  EXPECT_FALSE(mirror.isPersistent(2));
  EXPECT_FALSE(mirror.isPersistent(3));
  mirror.listBatch({3}, true, {3, 4});  // 4 is not listed: nothing
  EXPECT_EQ(mirror.bitmaps(), (std::set<int>{3}));
  EXPECT_TRUE(mirror.isPersistent(3));
  EXPECT_FALSE(mirror.isPersistent(4));
}

// A complete list (a unit that is the truth of its persistency) clears the flags of the listed
// bitmaps it does not name, batch by batch; the list's other bitmaps are not touched until the
// last batch replaces the set.
TEST(BitmapListMirrorTest, ACompleteListClearsTheFlagsItDoesNotName) {
  BitmapListMirror mirror;
  mirror.listBatch({1, 2, 3, 4}, true, {1, 2, 3, 4});
  mirror.listBatch({1, 2}, false, {2}, true);
  EXPECT_FALSE(mirror.isPersistent(1));
  EXPECT_TRUE(mirror.isPersistent(2));
  EXPECT_TRUE(mirror.isPersistent(3));  // not in this batch
  mirror.listBatch({3}, true, {}, true);
  EXPECT_EQ(mirror.bitmaps(), (std::set<int>{1, 2, 3}));
  EXPECT_FALSE(mirror.isPersistent(3));
  EXPECT_FALSE(mirror.isPersistent(4));  // no longer listed
  EXPECT_TRUE(mirror.isPersistent(2));
}

}  // namespace
}  // namespace kestrin::admin
