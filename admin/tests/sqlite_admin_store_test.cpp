// The SQLite store of the administration server: changes after a reopening, names, bad paths.
#include "stores/sqlite_admin_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace kestrin::admin {
namespace {

// Gives each test a new directory of its own under /tmp, so that no test sees another's database,
// and removes it with all it holds afterwards.
class SqliteAdminStoreTest : public ::testing::Test {
 protected:
  SqliteAdminStoreTest() {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quon-admin-db-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~SqliteAdminStoreTest() override { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_ + "/admin.db"; }
  std::string dir_;
};

TEST_F(SqliteAdminStoreTest, EveryChangeIsThereAfterReopening) {
  {
    // The inner scope destroys this store before the second one opens the same path, so the checks
    // see what reached the file and not what an object still held in memory.
    SqliteAdminStore store(path());
    store.apply({change::SaveUnit{"rip1", "aa"}, change::SaveUnit{"rip1", "bb"}});
    store.apply({change::AddBitmap{"rip1", 1}, change::AddBitmap{"rip1", 2},
                 change::AddBitmap{"rip1", 3}, change::AddBitmap{"rip2", 1},
                 change::AddBitmap{"rip2", 5}, change::SetPersistent{"rip1", {2, 3}, true},
                 change::SetPersistent{"rip2", {5}, true}});
    // 1 and 3 go, 2 keeps its flag, 4 comes as persistent.
    store.apply({change::ReplaceBitmaps{"rip1", {{2, true}, {4, true}}},
                 change::RemoveBitmaps{"rip2", {1}},
                 change::AddBitmap{"rip2", 5},  // created again: not persistent any more
                 change::SetPersistent{"rip1", {4}, false}});
    // The last row names bitmap 4 again with a count of 0, which takes away the attachment of the
    // row before it. Only the row of bitmap 2 is left, with count 2 and opens 1.
    store.apply({AttachmentRow{"rip1", 2, "rip2", "cc", 2, 1},
                 AttachmentRow{"rip1", 4, "rip2", "cc", 1, 0},
                 AttachmentRow{"rip1", 4, "rip2", "cc", 0, 0}});  // ended
  }
  SqliteAdminStore store(path());
  AdminSnapshot snapshot = store.load();
  ASSERT_EQ(snapshot.units.count("rip1"), 1u);
  EXPECT_EQ(snapshot.units["rip1"].incarnation, "bb");
  // The changes of one list act in their order: the replacement brings 4 as persistent, and the
  // later SetPersistent clears that flag.
  EXPECT_EQ(snapshot.units["rip1"].bitmaps, (std::map<int, bool>{{2, true}, {4, false}}));
  // No SaveUnit names rip2; its bitmaps alone bring it into the snapshot. Of its bitmaps 1 and 5,
  // the first was removed and the second lost its flag when it was added again.
  EXPECT_EQ(snapshot.units["rip2"].bitmaps, (std::map<int, bool>{{5, false}}));
  ASSERT_EQ(snapshot.attachments.size(), 1u);
  const AttachmentRow& row = snapshot.attachments[0];
  EXPECT_EQ(row.owner, "rip1");
  EXPECT_EQ(row.bitmapId, 2);
  EXPECT_EQ(row.requester, "rip2");
  EXPECT_EQ(row.count, 2);
  EXPECT_EQ(row.opens, 1);
}

TEST_F(SqliteAdminStoreTest, NamesWithQuotesAreDataNotSql) {
  SqliteAdminStore store(path());
  // Pasted into a statement, the quote in this name would end the string literal and the rest
  // would run as SQL. Two units after the load show that the table is still there and that the
  // name was stored as a name.
  store.apply({change::AddBitmap{"x'); DROP TABLE bitmaps; --", 1}, change::AddBitmap{"rip1", 2}});
  AdminSnapshot snapshot = store.load();
  EXPECT_EQ(snapshot.units.size(), 2u);
  EXPECT_EQ(snapshot.units["rip1"].bitmaps.size(), 1u);
}

TEST_F(SqliteAdminStoreTest, AnUnopenableDatabaseNamesItsPath) {
  try {
    // SQLite creates a missing database file but not a missing directory above it, so this path
    // cannot be opened.
    SqliteAdminStore store(dir_ + "/missing/admin.db");
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir_ + "/missing/admin.db"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrin::admin
