// Handle operations and full stores and loads through a handle, side by side with the bare codec.
//
//   BM_JoinOpenClose            open(READ) + close of a bitmap another reader holds open
//   BM_AttachRelease            attach of a live handle + release of that reference
//   BM_LoadManyBitmaps/threads  loads of different bitmaps from N threads at once (their windows
//                               warmed by a store of all of them at once, as the bare codec's
//                               buffers are warm)
//   BM_StoreThroughHandle       open(WRITE), fill, close of a page (fill: a memcpy of the page)
//   BM_LoadThroughHandle        open(READ) of a page whose window is not open, then close
//                               (three pages in turn)
//   BM_LoadSamePageThroughHandle  the same, always the same page
//   BM_BareCompress, BM_BareDecompress, BM_Memcpy   the baselines on the same page (the compress
//                               baselines fill a warm buffer of their own with the page first, as
//                               the quon side fills its window)
//   BM_StoreManyBitmaps/durable/threads  stores of new bitmaps from N threads at once (300 dpi
//                               contone, ZSTD): create, open(WRITE), fill, close, release (which
//                               removes the file); durable:1 syncs as a real server does and times
//                               the removal, as its plain-file twin does; durable:0 does not time
//                               the removal, as the bare codec has no file to remove
//   BM_BareCompressMany/threads, BM_BareDecompressMany/threads  the bare codec on N threads,
//                               each with warm buffers of its own (the compress twin fills its
//                               page buffer first): where these stop scaling, the machine does
//   BM_PlainFileStoreMany/durable/threads  what a careful program does for a file on N threads
//                               in one directory: fill its page buffer, compress into its own
//                               buffer, pwrite a new file, (durable:1: fsync,) rename into place,
//                               (fsync the directory,) then unlink (and fsync the directory): the
//                               removal the quon side times as well
//   BM_StoreManyBitmaps/durable/dpi:600/threads  the same stores of 600 dpi pages (15 windows of
//                               139 MB: more than the unit's 512 MiB, which the server reports)
//   BM_StorePageOnThreads/type/threads, BM_LoadPageOnThreads/type/threads  the store (the close
//                               of a write; the client's fill of the window is not timed) and the
//                               load (open(READ) + close) of one 600 dpi contone page through a
//                               handle with its bands coded on N threads (0: as many as the
//                               process may use)
//   BM_BareCompressPage/type    the bare codec on the page, from a warm buffer into a warm buffer
//                               (no fill: the baseline of a store that does not time the fill)
//   BM_BareCompressWorkers/threads  the page compressed by zstd's own threads (ZSTD_c_nbWorkers
//                               = N, as `zstd -1 -T N`), from and into warm buffers
//   BM_PreadPage                the page's bytes read from a file of their own into a warm
//                               buffer with pread (the baseline of a RAW load)
//
// Pages: 0 = A4 600 dpi CMYK contone, 1 = the same page halftoned to 1 bit. Types: 1 = ZSTD
// (the default), 2 = LZ4. Warm: 1 = freed shared memory is kept warm (the default), 0 = every
// window starts on fresh shared-memory pages.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "format/codec_params.h"
#include "format/test_page.h"
#include "settings/settings.h"
#include "wem/wem.h"

namespace {

using kestrin::dovrel::quon::testpage::A4PageInfo;
using kestrin::dovrel::quon::testpage::PageKind;
using kestrin::dovrel::quon::testpage::PageSpec;
using kestrin::iface::quoni::BitmapData;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::BitmapType;
using kestrin::iface::quoni::IBitmap;
using kestrin::iface::quoni::OpenMode;
using quon_bench::BenchServer;

PageSpec pageSpec(int page, int type, int resolution = 600) {
  PageSpec s;
  s.kind = page == 0 ? PageKind::CONTONE : PageKind::HALFTONE;
  s.resolution = resolution;
  s.type = static_cast<BitmapType>(type);
  return s;
}

// Rendered pages, made once per process.
const std::vector<unsigned char>& page(int kind, int resolution = 600) {
  static std::mutex mutex;
  static std::map<std::pair<int, int>, std::vector<unsigned char>> pages;
  std::lock_guard<std::mutex> lock(mutex);
  auto& bytes = pages[{kind, resolution}];
  if (bytes.empty()) {
    PageSpec s = pageSpec(kind, 1, resolution);
    bytes.resize(static_cast<std::size_t>(A4PageInfo(s).getSize()));
    kestrin::dovrel::quon::testpage::RenderPage(s, bytes.data(), bytes.size());
  }
  return bytes;
}

std::shared_ptr<IBitmap> storePage(BenchServer& server, const PageSpec& s,
                                   const std::vector<unsigned char>& bytes, int* id = nullptr) {
  std::shared_ptr<IBitmap> bitmap = server.create(A4PageInfo(s), id);
  std::memcpy(server.address(bitmap->open(OpenMode::WRITE)), bytes.data(), bytes.size());
  bitmap->close();
  return bitmap;
}

// Stores `count` pages with all their windows open at once, so that as many windows as there
// are pages find warm shared memory afterwards (pages stored one after another would all reuse
// one window's place).
std::vector<std::shared_ptr<IBitmap>> storePagesAtOnce(BenchServer& server, const PageSpec& s,
                                                       const std::vector<unsigned char>& bytes,
                                                       int count) {
  std::vector<std::shared_ptr<IBitmap>> bitmaps;
  std::vector<unsigned char*> windows;
  for (int i = 0; i < count; ++i) {
    bitmaps.push_back(server.create(A4PageInfo(s)));
    windows.push_back(server.address(bitmaps.back()->open(OpenMode::WRITE)));
  }
  for (unsigned char* window : windows) std::memcpy(window, bytes.data(), bytes.size());
  for (auto& bitmap : bitmaps) bitmap->close();
  return bitmaps;
}

std::unique_ptr<BenchServer> shared;  // the server of the running multi-threaded benchmark

void BM_JoinOpenClose(benchmark::State& state) {
  BenchServer server;
  BitmapInfo info;
  info.setSize(65536);
  std::shared_ptr<IBitmap> bitmap = server.create(info);
  bitmap->open(OpenMode::WRITE);
  bitmap->close();
  bitmap->open(OpenMode::READ);  // another reader holds the window
  for (auto _ : state) {
    benchmark::DoNotOptimize(bitmap->open(OpenMode::READ));
    bitmap->close();
  }
  bitmap->close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JoinOpenClose);

void BM_AttachRelease(benchmark::State& state) {
  BenchServer server;
  BitmapInfo info;
  info.setSize(4096);
  int id = 0;
  std::shared_ptr<IBitmap> live = server.create(info, &id);
  live->open(OpenMode::WRITE);
  live->close();
  for (auto _ : state) {
    std::shared_ptr<IBitmap> attached = server.quon().attach(id, "");
    benchmark::DoNotOptimize(attached.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttachRelease);

std::vector<std::shared_ptr<IBitmap>> manyBitmaps;

void BM_LoadManyBitmaps(benchmark::State& state) {
  const int resolution = 300;
  const std::vector<unsigned char>& bytes = page(0, resolution);
  if (state.thread_index() == 0) {
    shared = std::make_unique<BenchServer>(std::int64_t{1} << 30);
    manyBitmaps = storePagesAtOnce(*shared, pageSpec(0, 1, resolution), bytes, state.threads());
  }
  for (auto _ : state) {
    std::shared_ptr<IBitmap>& bitmap = manyBitmaps[state.thread_index()];
    benchmark::DoNotOptimize(bitmap->open(OpenMode::READ));
    bitmap->close();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  if (state.thread_index() == 0) {
    manyBitmaps.clear();
    shared.reset();
  }
}
BENCHMARK(BM_LoadManyBitmaps)
    ->ThreadRange(1, 8)
    ->Threads(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same work without quon: each thread decompresses its own copy of the page's stream into a
// warm buffer of its own. Where this stops scaling, the machine does.
void BM_BareDecompressMany(benchmark::State& state) {
  const int resolution = 300;
  const std::vector<unsigned char>& bytes = page(0, resolution);
  std::vector<unsigned char> stream(ZSTD_compressBound(bytes.size()));
  stream.resize(ZSTD_compress(stream.data(), stream.size(), bytes.data(), bytes.size(),
                              kestrin::dovrel::quon::codec::kZstdLevel));
  std::vector<unsigned char> out(bytes.size(), 1);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ZSTD_decompressDCtx(context, out.data(), out.size(), stream.data(), stream.size()));
  }
  ZSTD_freeDCtx(context);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_BareDecompressMany)
    ->ThreadRange(1, 8)
    ->Threads(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_StoreManyBitmaps(benchmark::State& state) {
  const int resolution = static_cast<int>(state.range(1));
  const std::vector<unsigned char>& bytes = page(0, resolution);
  const BitmapInfo info = A4PageInfo(pageSpec(0, 1, resolution));
  const bool durable = state.range(0) != 0;
  if (state.thread_index() == 0) {
    shared = std::make_unique<BenchServer>(std::int64_t{2} << 30, durable);
    if (resolution > 300) kestrin::wem::setStandardErrorSink(false);  // over the memory limit
    // No timed store faults in fresh shared memory (the baselines' buffers are warm too).
    storePagesAtOnce(*shared, pageSpec(0, 1, resolution), bytes, state.threads());
  }
  for (auto _ : state) {
    std::shared_ptr<IBitmap> bitmap = shared->create(info);
    std::memcpy(shared->address(bitmap->open(OpenMode::WRITE)), bytes.data(), bytes.size());
    bitmap->close();
    bitmap.reset();  // not persistent: the release removes the file
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  if (state.thread_index() == 0) {
    shared.reset();
    kestrin::wem::setStandardErrorSink(true);
  }
}
BENCHMARK(BM_StoreManyBitmaps)
    ->ArgNames({"durable", "dpi"})
    ->Args({0, 300})
    ->Args({1, 300})
    ->Threads(1)
    ->Threads(4)
    ->Threads(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreManyBitmaps)
    ->ArgNames({"durable", "dpi"})
    ->Args({1, 600})
    ->Threads(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BareCompressMany(benchmark::State& state) {
  const std::vector<unsigned char>& bytes = page(0, 300);
  std::vector<unsigned char> window(bytes.size(), 1);
  std::vector<unsigned char> out(ZSTD_compressBound(bytes.size()), 1);
  ZSTD_CCtx* context = ZSTD_createCCtx();
  for (auto _ : state) {
    std::memcpy(window.data(), bytes.data(), bytes.size());  // the fill of the quon side
    benchmark::DoNotOptimize(ZSTD_compressCCtx(context, out.data(), out.size(), window.data(),
                                               window.size(),
                                               kestrin::dovrel::quon::codec::kZstdLevel));
  }
  ZSTD_freeCCtx(context);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_BareCompressMany)
    ->Threads(1)
    ->Threads(4)
    ->Threads(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void Check(bool ok, const char* what, const std::string& path) {
  if (!ok) throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

void SyncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(fd >= 0, "open", directory);
  Check(::fsync(fd) == 0, "fsync", directory);
  ::close(fd);
}

std::string plainDirectory;  // of the running BM_PlainFileStoreMany

void BM_PlainFileStoreMany(benchmark::State& state) {
  const bool durable = state.range(0) != 0;
  const std::vector<unsigned char>& bytes = page(0, 300);
  if (state.thread_index() == 0) {
    char pattern[] = "/tmp/quon-plain-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a directory");
    plainDirectory = pattern;
  }
  std::vector<unsigned char> window(bytes.size(), 1);
  std::vector<unsigned char> out(ZSTD_compressBound(bytes.size()), 1);
  ZSTD_CCtx* context = ZSTD_createCCtx();
  for (auto _ : state) {
    const std::string name = plainDirectory + "/" + std::to_string(state.thread_index());
    const std::string temporary = name + ".tmp";
    std::memcpy(window.data(), bytes.data(), bytes.size());  // the fill of the quon side
    std::size_t size = ZSTD_compressCCtx(context, out.data(), out.size(), window.data(),
                                         window.size(), kestrin::dovrel::quon::codec::kZstdLevel);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    Check(fd >= 0, "create", temporary);
    for (std::size_t done = 0; done < size;) {
      ssize_t n = ::pwrite(fd, out.data() + done, size - done, static_cast<off_t>(done));
      Check(n > 0, "pwrite", temporary);
      done += static_cast<std::size_t>(n);
    }
    if (durable) Check(::fsync(fd) == 0, "fsync", temporary);
    ::close(fd);
    Check(::rename(temporary.c_str(), name.c_str()) == 0, "rename", temporary);
    if (durable) SyncDirectory(plainDirectory);
    Check(::unlink(name.c_str()) == 0, "unlink", name);
    if (durable) SyncDirectory(plainDirectory);
  }
  ZSTD_freeCCtx(context);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  if (state.thread_index() == 0) std::filesystem::remove_all(plainDirectory);
}
BENCHMARK(BM_PlainFileStoreMany)
    ->ArgName("durable")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->Threads(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Codec threads for one benchmark (0: the default, every core the process may use), on top of
// the bench server's settings.
class CodecThreads {
 public:
  explicit CodecThreads(int threads) : settings_(With(threads)) {}

 private:
  static kestrin::dovrel::quon::Settings With(int threads) {
    kestrin::dovrel::quon::Settings settings = kestrin::dovrel::quon::CurrentSettings();
    settings.codecThreads = threads;
    return settings;
  }
  kestrin::dovrel::quon::ScopedSettings settings_;
};

void BM_StorePageOnThreads(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  BenchServer server;
  CodecThreads threads(static_cast<int>(state.range(1)));
  const std::vector<unsigned char>& bytes = page(0);
  storePage(server, pageSpec(0, type), bytes);  // the first window faults its pages in
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<IBitmap> bitmap = server.create(A4PageInfo(pageSpec(0, type)));
    std::memcpy(server.address(bitmap->open(OpenMode::WRITE)), bytes.data(), bytes.size());
    state.ResumeTiming();
    bitmap->close();
    state.PauseTiming();
    bitmap.reset();  // not persistent: the release removes the file
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_LoadPageOnThreads(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  BenchServer server;
  CodecThreads threads(static_cast<int>(state.range(1)));
  const std::vector<unsigned char>& bytes = page(0);
  // Several pages in turn, so that successive loads do not find their data in the CPU caches.
  std::vector<std::shared_ptr<IBitmap>> bitmaps;
  for (int i = 0; i < 3; ++i) bitmaps.push_back(storePage(server, pageSpec(0, type), bytes));
  bitmaps[0]->open(OpenMode::READ);  // the first window faults its pages in
  bitmaps[0]->close();
  std::size_t next = 0;
  for (auto _ : state) {
    std::shared_ptr<IBitmap>& bitmap = bitmaps[next++ % bitmaps.size()];
    benchmark::DoNotOptimize(bitmap->open(OpenMode::READ));
    bitmap->close();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void TypesAndCodecThreads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"type", "threads"});
  for (int type : {1, 2}) {
    for (int threads : {1, 4, 8, 0}) b->Args({type, threads});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_StorePageOnThreads)->Apply(TypesAndCodecThreads);
BENCHMARK(BM_LoadPageOnThreads)->Apply(TypesAndCodecThreads);

void BM_BareCompressPage(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  const std::vector<unsigned char>& bytes = page(0);
  std::vector<unsigned char> out(
      std::max(ZSTD_compressBound(bytes.size()), LZ4F_compressFrameBound(bytes.size(), nullptr)),
      1);
  ZSTD_CCtx* context = ZSTD_createCCtx();
  LZ4F_preferences_t preferences = LZ4F_INIT_PREFERENCES;
  preferences.frameInfo.blockSizeID = LZ4F_max1MB;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        type == 1
            ? ZSTD_compressCCtx(context, out.data(), out.size(), bytes.data(), bytes.size(),
                                kestrin::dovrel::quon::codec::kZstdLevel)
            : LZ4F_compressFrame(out.data(), out.size(), bytes.data(), bytes.size(), &preferences));
  }
  ZSTD_freeCCtx(context);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_BareCompressPage)
    ->ArgName("type")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BareCompressWorkers(benchmark::State& state) {
  const std::vector<unsigned char>& bytes = page(0);
  std::vector<unsigned char> out(ZSTD_compressBound(bytes.size()), 1);
  ZSTD_CCtx* context = ZSTD_createCCtx();
  const int workers = state.range(0) > 0 ? static_cast<int>(state.range(0))
                                         : static_cast<int>(std::thread::hardware_concurrency());
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel,
                         kestrin::dovrel::quon::codec::kZstdLevel);
  if (ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, workers))) {
    state.SkipWithError("this libzstd has no worker threads");
  }
  std::size_t size = 0;
  for (auto _ : state) {
    size = ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(size);
  }
  ZSTD_freeCCtx(context);
  state.counters["ratio"] = static_cast<double>(bytes.size()) / static_cast<double>(size);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_BareCompressWorkers)
    ->ArgName("threads")
    ->Arg(4)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PreadPage(benchmark::State& state) {
  const std::vector<unsigned char>& bytes = page(0);
  char pattern[] = "/tmp/quon-pread-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a directory");
  const std::string path = std::string(pattern) + "/page";
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(out >= 0, "create", path);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pwrite(out, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    Check(n > 0, "pwrite", path);
    done += static_cast<std::size_t>(n);
  }
  ::close(out);
  void* memory = nullptr;
  if (::posix_memalign(&memory, 4096, bytes.size()) != 0) throw std::bad_alloc();
  std::unique_ptr<unsigned char, decltype(&std::free)> buffer(static_cast<unsigned char*>(memory),
                                                              std::free);
  std::memset(buffer.get(), 1, bytes.size());  // warm, as the window of the quon side
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0, "open", path);
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::pread(fd, buffer.get() + done, bytes.size() - done, static_cast<off_t>(done));
      Check(n > 0, "pread", path);
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::ClobberMemory();
  }
  std::filesystem::remove_all(pattern);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PreadPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreThroughHandle(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0)), type = static_cast<int>(state.range(1));
  const bool warm = state.range(2) != 0;
  BenchServer server(warm ? std::int64_t{512} << 20 : 0);
  const std::vector<unsigned char>& bytes = page(kind);
  if (warm) storePage(server, pageSpec(kind, type), bytes);  // the first window faults its pages in
  for (auto _ : state) {
    std::shared_ptr<IBitmap> bitmap = server.create(A4PageInfo(pageSpec(kind, type)));
    unsigned char* target = server.address(bitmap->open(OpenMode::WRITE));
    std::memcpy(target, bytes.data(), bytes.size());
    bitmap->close();
    state.PauseTiming();
    bitmap.reset();  // not persistent: the release removes the file
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_LoadThroughHandle(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0)), type = static_cast<int>(state.range(1));
  BenchServer server(state.range(2) ? std::int64_t{512} << 20 : 0);
  const std::vector<unsigned char>& bytes = page(kind);
  // Several pages in turn, so that successive loads do not find their data in the CPU caches.
  std::vector<std::shared_ptr<IBitmap>> bitmaps;
  for (int i = 0; i < 3; ++i) bitmaps.push_back(storePage(server, pageSpec(kind, type), bytes));
  if (state.range(2) != 0) {  // the first window faults its pages in
    bitmaps[0]->open(OpenMode::READ);
    bitmaps[0]->close();
  }
  std::size_t next = 0;
  for (auto _ : state) {
    std::shared_ptr<IBitmap>& bitmap = bitmaps[next++ % bitmaps.size()];
    benchmark::DoNotOptimize(bitmap->open(OpenMode::READ));
    bitmap->close();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// The same page loaded again and again: its window and data stay in the CPU caches, as the bare
// codec's warm buffer does.
void BM_LoadSamePageThroughHandle(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0)), type = static_cast<int>(state.range(1));
  BenchServer server;
  const std::vector<unsigned char>& bytes = page(kind);
  std::shared_ptr<IBitmap> bitmap = storePage(server, pageSpec(kind, type), bytes);
  bitmap->open(OpenMode::READ);
  bitmap->close();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bitmap->open(OpenMode::READ));
    bitmap->close();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

std::vector<unsigned char> compressed(int kind, int type) {
  const std::vector<unsigned char>& bytes = page(kind);
  std::vector<unsigned char> out;
  if (type == 1) {
    out.resize(ZSTD_compressBound(bytes.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(),
                             kestrin::dovrel::quon::codec::kZstdLevel));
  } else {
    LZ4F_preferences_t preferences = LZ4F_INIT_PREFERENCES;
    preferences.frameInfo.blockSizeID = LZ4F_max1MB;
    preferences.frameInfo.contentSize = bytes.size();
    out.resize(LZ4F_compressFrameBound(bytes.size(), &preferences));
    out.resize(
        LZ4F_compressFrame(out.data(), out.size(), bytes.data(), bytes.size(), &preferences));
  }
  return out;
}

void BM_BareCompress(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0)), type = static_cast<int>(state.range(1));
  const std::vector<unsigned char>& bytes = page(kind);
  std::vector<unsigned char> window(bytes.size(), 1);
  std::vector<unsigned char> out(
      std::max(ZSTD_compressBound(bytes.size()), LZ4F_compressFrameBound(bytes.size(), nullptr)),
      1);
  ZSTD_CCtx* context = ZSTD_createCCtx();
  LZ4F_preferences_t preferences = LZ4F_INIT_PREFERENCES;
  preferences.frameInfo.blockSizeID = LZ4F_max1MB;
  std::size_t size = 0;
  for (auto _ : state) {
    std::memcpy(window.data(), bytes.data(), bytes.size());  // the fill of the quon side
    if (type == 1) {
      size = ZSTD_compressCCtx(context, out.data(), out.size(), window.data(), window.size(),
                               kestrin::dovrel::quon::codec::kZstdLevel);
    } else {
      size = LZ4F_compressFrame(out.data(), out.size(), window.data(), window.size(), &preferences);
    }
    benchmark::DoNotOptimize(size);
  }
  ZSTD_freeCCtx(context);
  state.counters["ratio"] = static_cast<double>(bytes.size()) / static_cast<double>(size);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_BareDecompress(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0)), type = static_cast<int>(state.range(1));
  const std::vector<unsigned char>& bytes = page(kind);
  std::vector<unsigned char> stream = compressed(kind, type);
  std::vector<unsigned char> out(bytes.size(), 1);  // a warm buffer
  ZSTD_DCtx* zstd = ZSTD_createDCtx();
  LZ4F_dctx* lz4 = nullptr;
  LZ4F_createDecompressionContext(&lz4, LZ4F_VERSION);
  for (auto _ : state) {
    if (type == 1) {
      benchmark::DoNotOptimize(
          ZSTD_decompressDCtx(zstd, out.data(), out.size(), stream.data(), stream.size()));
    } else {
      std::size_t outSize = out.size(), inSize = stream.size();
      LZ4F_resetDecompressionContext(lz4);
      benchmark::DoNotOptimize(
          LZ4F_decompress(lz4, out.data(), &outSize, stream.data(), &inSize, nullptr));
    }
  }
  ZSTD_freeDCtx(zstd);
  LZ4F_freeDecompressionContext(lz4);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<unsigned char>& bytes = page(static_cast<int>(state.range(0)));
  std::vector<unsigned char> out(bytes.size(), 1);
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void PagesTypesWarm(benchmark::internal::Benchmark* b) {
  b->ArgNames({"page", "type", "warm"});
  for (int kind : {0, 1}) {
    for (int type : {1, 2}) {
      for (int warm : {1, 0}) b->Args({kind, type, warm});
    }
  }
  b->Args({0, 0, 1});  // RAW: against pread
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
void PagesTypes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"page", "type"});
  for (int kind : {0, 1}) {
    for (int type : {1, 2}) b->Args({kind, type});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_StoreThroughHandle)->Apply(PagesTypesWarm);
BENCHMARK(BM_BareCompress)->Apply(PagesTypes);
BENCHMARK(BM_LoadThroughHandle)->Apply(PagesTypesWarm);
BENCHMARK(BM_LoadSamePageThroughHandle)->Apply(PagesTypes);
BENCHMARK(BM_BareDecompress)->Apply(PagesTypes);
BENCHMARK(BM_Memcpy)->ArgName("page")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
