// The administration server's SQLite store: what survives a reopening, names as data, bad paths.
#include "admin_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace kestrin::iface::tolmi::grpcadmin {
namespace {

// gtest builds a new fixture object for every test, so each one works in its own temporary
// directory, removed together with the database in it.
class AdminStoreTest : public ::testing::Test {
 protected:
  AdminStoreTest() {
    char pattern[] = "/tmp/quon-admin-db-XXXXXX";
    // mkdtemp writes the generated name over the X's, so the pattern must be a writable array, not
    // a pointer to a literal.
    dir_ = mkdtemp(pattern);
  }
  ~AdminStoreTest() override { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_ + "/admin.db"; }
  std::string dir_;
};

// The first store is destroyed at the end of the inner block, so the second one can only know what
// reached the file.
TEST_F(AdminStoreTest, EveryChangeIsThereAfterReopening) {
  {
    AdminStore store(path());
    store.saveUnit("rip1", "aa");
    store.saveUnit("rip1", "bb");
    for (int id : {1, 2, 3}) store.addBitmap("rip1", id);
    store.addBitmap("rip2", 1);
    store.setPersistent("rip1", {2, 3}, true);
    store.replaceBitmaps("rip1", {2, 4});  // 1 and 3 go, 2 keeps its flag, 4 comes
    store.removeBitmaps("rip2", {1});
    store.saveAttachment({"rip1", 2, "rip2", "cc", 2, 1});
    store.saveAttachment({"rip1", 4, "rip2", "cc", 1, 0});
    store.saveAttachment({"rip1", 4, "rip2", "cc", 0, 0});  // ended
  }
  AdminStore store(path());
  AdminStore::Snapshot snapshot = store.load();
  // operator[] on units inserts an empty entry for an absent name, so presence is asserted first.
  ASSERT_EQ(snapshot.units.count("rip1"), 1u);
  EXPECT_EQ(snapshot.units["rip1"].incarnation, "bb");
  EXPECT_EQ(snapshot.units["rip1"].bitmaps, (std::map<int, bool>{{2, true}, {4, false}}));
  EXPECT_TRUE(snapshot.units["rip2"].bitmaps.empty());
  ASSERT_EQ(snapshot.attachments.size(), 1u);
  const AdminStore::AttachmentRow& row = snapshot.attachments[0];
  EXPECT_EQ(row.owner, "rip1");
  EXPECT_EQ(row.bitmapId, 2);
  EXPECT_EQ(row.requester, "rip2");
  EXPECT_EQ(row.count, 2);
  EXPECT_EQ(row.opens, 1);
}

// Two units must come back: the quoted name, and rip1, whose bitmap is added afterwards and would
// be lost had the name run as SQL.
TEST_F(AdminStoreTest, NamesWithQuotesAreDataNotSql) {
  AdminStore store(path());
  store.addBitmap("x'); DROP TABLE bitmaps; --", 1);
  store.addBitmap("rip1", 2);
  AdminStore::Snapshot snapshot = store.load();
  EXPECT_EQ(snapshot.units.size(), 2u);
  EXPECT_EQ(snapshot.units["rip1"].bitmaps.size(), 1u);
}

TEST_F(AdminStoreTest, AnUnopenableDatabaseNamesItsPath) {
  try {
    // SQLite creates a database file but not its parent directory, so this open has to fail.
    AdminStore store(dir_ + "/missing/admin.db");
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir_ + "/missing/admin.db"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrin::iface::tolmi::grpcadmin
