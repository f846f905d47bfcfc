// Filling a page-sized block of the shared bitmap memory: from memory that was given back to the
// operating system (every page faults in afresh) versus from warm memory kept by the allocator,
// next to a plain memset of a warm heap buffer. Then allocate/release of small blocks.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "support/i_shared_memory_handle.h"

namespace {

using kestrin::dovrel::quon::ISharedMemoryHandle;
using kestrin::dovrel::quon::ScopedSettings;
using kestrin::dovrel::quon::Settings;

constexpr int kPageBytes = 139 * 1000 * 1000;  // one rendered page
constexpr std::int64_t MiB = std::int64_t{1} << 20;

// A segment of its own for one benchmark, in a private runtime directory.
class BenchSegment {
 public:
  BenchSegment(std::int64_t size, std::int64_t warmBytes) : settings_(make(size, warmBytes)) {
    ISharedMemoryHandle::init();
  }
  ~BenchSegment() {
    ISharedMemoryHandle::term();
    std::filesystem::remove_all(directory_);
  }
  BenchSegment(const BenchSegment&) = delete;
  BenchSegment& operator=(const BenchSegment&) = delete;

 private:
  Settings make(std::int64_t size, std::int64_t warmBytes) {
    char pattern[] = "/tmp/quon-support-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    Settings settings = Settings::Defaults();
    settings.runtimeDirectory = directory_;
    settings.sharedMemorySize = size;
    settings.sharedMemoryWarmBytes = warmBytes;
    return settings;
  }

  std::string directory_;
  ScopedSettings settings_;
};

void fillPage(benchmark::State& state, std::int64_t warmBytes) {
  BenchSegment segment(256 * MiB, warmBytes);
  auto handle = ISharedMemoryHandle::CreateSharedMemoryHandle();
  int value = 0;
  for (auto _ : state) {
    if (handle->allocate(kPageBytes) < 0) {
      state.SkipWithError("no room for a page");
      break;
    }
    std::memset(handle->getAddress(), ++value, kPageBytes);
    benchmark::ClobberMemory();
    handle->release();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t{kPageBytes});
}

// Warm bound 0: every release gives the page's memory back, so every fill faults it in again.
void BM_FillPageFresh(benchmark::State& state) { fillPage(state, 0); }
// Warm bound above a page: the released page stays backed and the next allocation reuses it.
void BM_FillPageWarm(benchmark::State& state) { fillPage(state, 256 * MiB); }

// The baseline: memset of a heap buffer that is already backed.
void BM_MemsetWarmHeap(benchmark::State& state) {
  std::vector<unsigned char> buffer(kPageBytes, 1);
  int value = 0;
  for (auto _ : state) {
    std::memset(buffer.data(), ++value, buffer.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t{kPageBytes});
}

// allocate + release of one block while `range(1)` other blocks of mixed sizes are in use.
void BM_SmallBlockAllocateRelease(benchmark::State& state) {
  BenchSegment segment(256 * MiB, 64 * MiB);
  std::vector<std::shared_ptr<ISharedMemoryHandle>> neighbours;
  for (int i = 0; i < state.range(1); ++i) {
    neighbours.push_back(ISharedMemoryHandle::CreateSharedMemoryHandle());
    neighbours.back()->allocate(64 + (i * 977) % 16384);
  }
  for (int i = 0; i < state.range(1); i += 2) neighbours[i]->release();  // leave holes
  auto handle = ISharedMemoryHandle::CreateSharedMemoryHandle();
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(handle->allocate(size));
    handle->release();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FillPageFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FillPageWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MemsetWarmHeap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SmallBlockAllocateRelease)
    ->ArgsProduct({{256, 4096, 65536}, {0, 1000}})
    ->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
