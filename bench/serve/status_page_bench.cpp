// The status page of a served unit on a store of 100 and of 100,000 bitmaps:
//
//   BM_StatusPageView/bitmaps:n   a browser's view: the page (a page of bitmaps, the store
//                                 listed once), then every thumbnail it shows
//   BM_Thumbnail/bitmaps:n        one thumbnail (one file read, no listing)
//   BM_ReaddirNames/bitmaps:n     the baseline of a view: opendir and readdir of the store
//
// Each store holds n small sound bitmaps with a thumbnail each, made once per size in
// $QUON_BENCH_DIR (default /tmp) and removed at the end. The counter thumbnails tells the
// thumbnails a view fetched.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "statistics/statistics.h"
#include "status_page/unit_pages.h"
#include "storage/directory_bitmap_storage.h"
#include "testing/thumbnailed_store.h"
#include "wem/wem.h"

namespace {

using kestrin::dovrel::quon::http::Request;
using kestrin::dovrel::quon::http::Response;
using kestrin::dovrel::quon::tool::UnitPage;
using kestrin::dovrel::quon::tool::UnitPagesSource;

// A store of n thumbnailed bitmaps, and the pages' source on it.
class BenchStore {
 public:
  explicit BenchStore(int n) {
    const char* base = std::getenv("QUON_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/quon-pages-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    root_ = pattern;
    {
      auto storage = kestrin::dovrel::quon::DirectoryBitmapStorage::Open(
          root_ + "/store", kestrin::dovrel::quon::StorageOptions{false});
      kestrin::dovrel::quon::testing::StoreThumbnailedBitmaps(*storage, 1, n);
    }
    source_ = std::make_unique<UnitPagesSource>(
        UnitPagesSource::Of("rip1", root_ + "/store",
                            kestrin::dovrel::quon::statistics::IStatistics::GetStatistics().get()));
  }
  ~BenchStore() {
    source_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const UnitPagesSource& source() const { return *source_; }
  std::string store() const { return root_ + "/store"; }

 private:
  std::string root_;
  std::unique_ptr<UnitPagesSource> source_;
};

const BenchStore& StoreOf(int n) {
  static std::map<int, std::unique_ptr<BenchStore>> stores;
  auto& store = stores[n];
  if (!store) store = std::make_unique<BenchStore>(n);
  return *store;
}

Response Get(const UnitPagesSource& source, const std::string& path) {
  Response answer = UnitPage(source, Request{"GET", path});
  if (answer.status != 200)
    throw std::runtime_error(path + ": status " + std::to_string(answer.status));
  return answer;
}

void BM_StatusPageView(benchmark::State& state) {
  kestrin::wem::setTraceLevel(0);
  const UnitPagesSource& source = StoreOf(static_cast<int>(state.range(0))).source();
  std::size_t thumbnails = 0;
  for (auto _ : state) {
    const Response page = Get(source, "/");
    thumbnails = 0;
    const std::string src = "src=\"";
    for (std::size_t at = page.body.find(src + "/thumbnail/"); at != std::string::npos;
         at = page.body.find(src + "/thumbnail/", at + 1)) {
      const std::size_t start = at + src.size();
      benchmark::DoNotOptimize(
          Get(source, page.body.substr(start, page.body.find('"', start) - start)));
      ++thumbnails;
    }
  }
  state.counters["thumbnails"] = static_cast<double>(thumbnails);
}
BENCHMARK(BM_StatusPageView)
    ->ArgName("bitmaps")
    ->Arg(100)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Thumbnail(benchmark::State& state) {
  kestrin::wem::setTraceLevel(0);
  const UnitPagesSource& source = StoreOf(static_cast<int>(state.range(0))).source();
  for (auto _ : state) benchmark::DoNotOptimize(Get(source, "/thumbnail/50/0.png"));
}
BENCHMARK(BM_Thumbnail)->ArgName("bitmaps")->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_ReaddirNames(benchmark::State& state) {
  const BenchStore& store = StoreOf(static_cast<int>(state.range(0)));
  std::size_t names = 0;
  for (auto _ : state) {
    names = 0;
    DIR* directory = ::opendir(store.store().c_str());
    if (directory == nullptr) throw std::runtime_error("cannot list " + store.store());
    while (const dirent* entry = ::readdir(directory)) {
      benchmark::DoNotOptimize(entry->d_name[0]);
      ++names;
    }
    ::closedir(directory);
  }
  state.counters["names"] = static_cast<double>(names);
}
BENCHMARK(BM_ReaddirNames)
    ->ArgName("bitmaps")
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
