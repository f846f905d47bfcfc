// The pages of a served unit against a store of many bitmaps: the status page shows a page of
// bitmaps at a time with links to the others, and a thumbnail reads its one file without listing
// the store, so neither costs more as the store grows (their times: bench/serve).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "statistics/statistics.h"
#include "status_page/unit_pages.h"
#include "storage/directory_bitmap_storage.h"
#include "testing/thumbnailed_store.h"

namespace {

using kestrin::dovrel::quon::DirectoryBitmapStorage;
using kestrin::dovrel::quon::StorageOptions;
using kestrin::dovrel::quon::http::Request;
using kestrin::dovrel::quon::http::Response;
using kestrin::dovrel::quon::tool::UnitPage;
using kestrin::dovrel::quon::tool::UnitPagesSource;

constexpr int kBitmaps = 250;

class UnitPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/quon-unit-pages-test-XXXXXX";
    directory_ = new std::string(::mkdtemp(pattern));
    auto storage = DirectoryBitmapStorage::Open(store(), StorageOptions{false});
    kestrin::dovrel::quon::testing::StoreThumbnailedBitmaps(*storage, 1, kBitmaps);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*directory_);
    delete directory_;
  }
  static std::string store() { return *directory_ + "/store"; }

  Response get(const std::string& path, std::map<std::string, std::string> query = {}) {
    return UnitPage(source_, Request{"GET", path, std::move(query)});
  }
  // The ids of the bitmap rows of a status page, in order.
  static std::vector<int> RowIds(const std::string& page) {
    std::vector<int> ids;
    const std::string row = "<tr id=\"bitmap-";
    for (std::size_t at = page.find(row); at != std::string::npos; at = page.find(row, at + 1)) {
      ids.push_back(std::stoi(page.substr(at + row.size())));
    }
    return ids;
  }
  static std::vector<int> Ids(int first, int last) {
    std::vector<int> ids;
    for (int id = first; id <= last; ++id) ids.push_back(id);
    return ids;
  }

  static std::string* directory_;
  UnitPagesSource source_ = UnitPagesSource::Of(
      "rip1", store(), kestrin::dovrel::quon::statistics::IStatistics::GetStatistics().get());
};

std::string* UnitPagesTest::directory_ = nullptr;

TEST_F(UnitPagesTest, TheStatusPageShowsAPageOfBitmapsAtATimeWithLinksToTheOthers) {
  struct Case {
    const char* from;  // nullptr: the first page
    std::vector<int> rows;
    const char* paging;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, Ids(1, 100),
            "bitmaps 1 to 100 of 250 <span>first</span> <span>previous</span> "
            "<a href=\"/?from=101\">next</a>"},
           {"101", Ids(101, 200),
            "bitmaps 101 to 200 of 250 <a href=\"/?from=1\">first</a> "
            "<a href=\"/?from=1\">previous</a> <a href=\"/?from=201\">next</a>"},
           {"201", Ids(201, 250),
            "bitmaps 201 to 250 of 250 <a href=\"/?from=1\">first</a> "
            "<a href=\"/?from=101\">previous</a> <span>next</span>"},
           {"150", Ids(150, 249),
            "bitmaps 150 to 249 of 250 <a href=\"/?from=1\">first</a> "
            "<a href=\"/?from=50\">previous</a> <a href=\"/?from=250\">next</a>"},
           {"9999", {}, "no bitmaps from here on, 250 in all <a href=\"/?from=1\">first</a>"},
           {"x", Ids(1, 100), "bitmaps 1 to 100 of 250"},
       }) {
    SCOPED_TRACE(c.from ? c.from : "first page");
    const Response page =
        c.from ? get("/", {{"from", c.from}}) : get("/", std::map<std::string, std::string>{});
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(RowIds(page.body), c.rows);
    EXPECT_NE(page.body.find(c.paging), std::string::npos) << page.body.substr(0, 2000);
  }
}

// A thumbnail answers from its one file: the store's directory is not read (its access time, which
// a listing sets, stays as it was), while the status page lists it.
TEST_F(UnitPagesTest, AThumbnailReadsItsOneFileAndListsNothing) {
  const auto accessTime = [] {
    struct stat status {};
    EXPECT_EQ(::stat(store().c_str(), &status), 0);
    return status.st_atim.tv_sec;
  };
  const auto ageAccessTime = [] {
    struct stat status {};
    ASSERT_EQ(::stat(store().c_str(), &status), 0);
    const timespec times[2] = {{status.st_mtim.tv_sec - 3 * 24 * 3600, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, store().c_str(), times, 0), 0);
  };
  ageAccessTime();
  const std::time_t aged = accessTime();
  const Response thumbnail = get("/thumbnail/170/0.png");
  EXPECT_EQ(thumbnail.status, 200) << thumbnail.body;
  EXPECT_EQ(thumbnail.contentType, "image/png");
  EXPECT_EQ(thumbnail.body.substr(1, 3), "PNG");
  EXPECT_EQ(get("/thumbnail/170/1.png").status, 404);
  EXPECT_EQ(get("/thumbnail/9999/0.png").status, 404);
  const std::time_t afterThumbnails = accessTime();
  ASSERT_EQ(get("/").status, 200);
  if (accessTime() == aged) GTEST_SKIP() << "this file system does not record access times";
  EXPECT_EQ(afterThumbnails, aged) << "a thumbnail listed the store";
}

}  // namespace
