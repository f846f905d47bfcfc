// What a server on the real services counts: each store and load with its bytes, and its table
// (persistent, attached, memory) through the statistics' table source while it is registered.

#include <gtest/gtest.h>

#include <cstring>

#include "format/test_page.h"
#include "interfaces/service_slot.h"
#include "real_server.h"
#include "statistics/atomic_statistics.h"

namespace quon_test {
namespace {

using kestrin::dovrel::quon::statistics::AtomicStatistics;
using kestrin::dovrel::quon::statistics::IStatistics;
using kestrin::dovrel::quon::statistics::TableState;
using kestrin::dovrel::quon::testpage::A4PageInfo;
using kestrin::dovrel::quon::testpage::PageSpec;
using kestrin::dovrel::quon::testpage::RenderPage;
using kestrin::iface::quoni::BitmapType;

// Returns a copy of the bitmap's entry, or nullopt when the table has none, so callers assert the
// result before they look into it.
std::optional<kestrin::dovrel::quon::statistics::BitmapState> StateOf(const TableState& table,
                                                                      int bitmapId) {
  for (const auto& state : table.bitmaps) {
    if (state.bitmapId == bitmapId) return state;
  }
  return std::nullopt;
}

class StatisticsTest : public RealServerTest {
 protected:
  // In place before the server is made: it takes its statistics once.
  std::shared_ptr<AtomicStatistics> statistics = std::make_shared<AtomicStatistics>();
  // Declared after statistics because members are built in order of declaration and this one
  // passes statistics on. Both exist before the test body calls start().
  kestrin::platform::ScopedOverride<std::shared_ptr<IStatistics>> override_{IStatistics::Provider(),
                                                                            statistics};
};

TEST_F(StatisticsTest, StoresLoadsAndTheTableAreCountedAsTheyHappen) {
  start();
  PageSpec pageSpec;
  pageSpec.resolution = 72;
  pageSpec.type = BitmapType::ZSTD;
  const auto info = A4PageInfo(pageSpec);
  std::vector<unsigned char> page(static_cast<std::size_t>(info.getSize()));
  RenderPage(pageSpec, page.data(), page.size());

  int id = 0;
  std::shared_ptr<IBitmap> bitmap = create(info, &id);
  const BitmapData written = bitmap->open(OpenMode::WRITE);
  EXPECT_GT(statistics->table()->memoryInUse, 0);  // the open window
  std::memcpy(address(written), page.data(), page.size());
  bitmap->close();
  const int stored = bitmap->getCompressedInfo().getSizeCompressed();
  // The data is not looked at; these two opens are there to be counted as loads.
  bitmap->open(OpenMode::READ);
  bitmap->close();
  bitmap->open(OpenMode::READ_COMPRESSED);
  bitmap->close();

  const auto counted = statistics->snapshot();
  // The single WRITE is one store, counted with its plain size in storeBytes and its compressed
  // size in storedBytes. The loads add what each one delivered: for a page of 1000 bytes stored in
  // 300, loadBytes would be 1000 + 300 = 1300.
  EXPECT_EQ(counted.stores, 1u);
  EXPECT_EQ(counted.storeBytes, page.size());
  EXPECT_EQ(counted.storedBytes, static_cast<std::uint64_t>(stored));
  EXPECT_EQ(counted.storeSeconds.count, 1u);
  EXPECT_EQ(counted.loads, 2u);
  EXPECT_EQ(counted.loadBytes, page.size() + static_cast<std::uint64_t>(stored));

  auto table = statistics->table();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->memoryInUse, 0);
  EXPECT_EQ(table->memoryLimit, QuonAdmin::memoryLimit);
  EXPECT_TRUE(table->storageConnected);
  ASSERT_TRUE(StateOf(*table, id));
  EXPECT_TRUE(StateOf(*table, id)->attached);
  EXPECT_FALSE(StateOf(*table, id)->persistent);

  // persist() comes before the handle is dropped, otherwise the entry would leave the table
  // together with its last user.
  persist({id});
  bitmap.reset();
  // Fetched again because the table taken earlier is a snapshot and does not follow the change.
  table = statistics->table();
  ASSERT_TRUE(StateOf(*table, id));
  EXPECT_TRUE(StateOf(*table, id)->persistent);
  EXPECT_FALSE(StateOf(*table, id)->attached);

  // Stopped here rather than left to the destructor, so that the effect of unregistering can be
  // checked.
  stop();
  EXPECT_FALSE(statistics->table());  // an unregistered server shows no table
}

}  // namespace
}  // namespace quon_test
