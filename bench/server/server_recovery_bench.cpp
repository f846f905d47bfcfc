// Recovery of a large store: the file manager's listing, the bitmap table and the bitmap lists
// sent to the administration server, against a bare readdir + stat of the same directory.
//
//   BM_ReaddirStat/n       opendir, readdir and fstatat of every entry
//   BM_ServerRecovery/n    startFileRecovery until its callback (table filled, lists sent);
//                          counter bytes_per_bitmap: resident memory the recovery added, per bitmap
//   BM_ReaddirStatHeaders/n  readdir, fstatat and a read of the header block of every file
//   BM_ServerRecoveryValidating/n  the recovery after a run that did not end in order: the
//                          recent bitmaps (here all of them) are validated
//
// For BM_ServerRecovery the store holds n empty bitmap files: a recovery without validation (the
// previous run ended in order) reads only the directory. The other two work on one store of n
// real bitmap files (header, a small ZSTD stream) stored through the storage and format services,
// made once and shared. Their modification times are then set within one second, so every file
// is recent and the validating recovery checks all n of them, however long the store took to
// write (otherwise a slow machine would leave most of them outside the verification window).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "filemanager/directory_file_manager.h"
#include "format/i_bitmap_format.h"
#include "quon/i_quon_server.h"
#include "settings/settings.h"
#include "storage/directory_bitmap_storage.h"
#include "tolmi/embedded_admin_server.h"
#include "wem/wem.h"

namespace {

using kestrin::dovrel::quon::IQuonServer;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::BitmapType;

// A store directory with n bitmap files: empty ones, or real ones.
class LargeStore {
 public:
  explicit LargeStore(int n, bool real = false) {
    char pattern[] = "/tmp/quon-recovery-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    root_ = pattern;
    std::filesystem::create_directories(store());
    std::filesystem::permissions(store(), std::filesystem::perms::owner_all);
    if (real) {
      storeRealFiles(n);
      return;
    }
    for (int id = 1; id <= n; ++id) {
      char name[32];
      std::snprintf(name, sizeof name, "/%010d.qbm", id);
      int fd = ::open((store() + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("cannot create the store's files");
      ::close(fd);
    }
  }
  ~LargeStore() { std::filesystem::remove_all(root_); }
  // The marker a run leaves when it does not end in order: the next recovery validates.
  void markUnorderlyEnd() const { std::ofstream(store() + "/running") << "0\n"; }
  std::string store() const { return root_ + "/store"; }
  std::string runtime() const { return root_ + "/run"; }

 private:
  void storeRealFiles(int n) {
    auto storage = kestrin::dovrel::quon::DirectoryBitmapStorage::Open(
        store(), kestrin::dovrel::quon::StorageOptions{false});
    auto format = kestrin::dovrel::quon::IBitmapFormat::GetFormat(BitmapType::ZSTD);
    std::vector<std::uint8_t> data(4096);
    for (int id = 1; id <= n; ++id) {
      for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(id + i / 64);
      BitmapInfo info;
      info.setBitmapId(id);
      info.setType(BitmapType::ZSTD);
      info.setSize(static_cast<int>(data.size()));
      storage->prepareBitmap(info);
      auto file = storage->openBitmapFile(id, true, true);
      format->writeBitmap(file, info, data.data());
      file->closeFile();
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (int id = 1; id <= n; ++id) {
      char name[32];
      std::snprintf(name, sizeof name, "/%010d.qbm", id);
      timespec modified = now;
      modified.tv_nsec = (id % 1000) * 1000000L;  // within the second of now
      // Accessed after the change, so that no read of either side updates the access time
      // (relatime does that once after every change).
      timespec accessed = now;
      accessed.tv_sec += 2;
      const timespec times[2] = {accessed, modified};
      if (::utimensat(AT_FDCWD, (store() + name).c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot set the time of the store's files");
      }
    }
  }

  std::string root_;
};

// CPU time of the whole process (every thread), user and system, in seconds. The counter
// process_cpu_ms of every benchmark here is that time per iteration: on a loaded machine it
// compares the work of the two sides where their wall times mostly measure the other programs.
double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void countProcessCpu(benchmark::State& state, double seconds) {
  state.counters["process_cpu_ms"] =
      benchmark::Counter(seconds * 1e3 / static_cast<double>(state.iterations()));
}

long residentBytes() {
  long pages = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_ReaddirStat(benchmark::State& state) {
  LargeStore store(static_cast<int>(state.range(0)));
  double cpu = 0;
  for (auto _ : state) {
    double cpuStart = processCpuSeconds();
    DIR* directory = ::opendir(store.store().c_str());
    int fd = ::dirfd(directory);
    long files = 0;
    while (dirent* entry = ::readdir(directory)) {
      struct stat info;
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
        ++files;
      }
    }
    ::closedir(directory);
    benchmark::DoNotOptimize(files);
    cpu += processCpuSeconds() - cpuStart;
  }
  countProcessCpu(state, cpu);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReaddirStat)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store of real files that the two header-reading benchmarks share (made on first use; the
// runs use one size).
const LargeStore& RealStore(int n) {
  static const LargeStore store(n, true);
  return store;
}

void BM_ReaddirStatHeaders(benchmark::State& state) {
  const LargeStore& store = RealStore(static_cast<int>(state.range(0)));
  std::vector<char> header(4096);
  double cpu = 0;
  for (auto _ : state) {
    double cpuStart = processCpuSeconds();
    DIR* directory = ::opendir(store.store().c_str());
    int fd = ::dirfd(directory);
    long files = 0;
    while (dirent* entry = ::readdir(directory)) {
      struct stat info;
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
        continue;
      }
      int file = ::openat(fd, entry->d_name, O_RDONLY | O_CLOEXEC);
      if (file < 0) continue;
      if (::pread(file, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size())) {
        ++files;
      }
      ::close(file);
    }
    ::closedir(directory);
    benchmark::DoNotOptimize(files);
    cpu += processCpuSeconds() - cpuStart;
  }
  countProcessCpu(state, cpu);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReaddirStatHeaders)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One recovery per iteration, timed from startFileRecovery to its callback. After an unorderly
// end the file manager is dropped without its orderly shutdown, so the marker stays.
void RunRecoveries(benchmark::State& state, const LargeStore& store, bool unorderly) {
  const int n = static_cast<int>(state.range(0));
  kestrin::dovrel::quon::Settings settings = kestrin::dovrel::quon::Settings::Defaults();
  settings.storeDirectory = store.store();
  settings.runtimeDirectory = store.runtime();
  settings.sharedMemorySize = std::int64_t{64} << 20;
  kestrin::dovrel::quon::ScopedSettings scoped(settings);
  kestrin::wem::setTraceLevel(0);
  double addedBytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    kestrin::iface::tolmi::EmbeddedAdminServer::Instance()->reset();
    auto fileManager = kestrin::iface::filemanageri::DirectoryFileManager::Create(store.store());
    std::shared_ptr<IQuonServer> server = IQuonServer::GetBitmapServer();
    server->registerServer(fileManager);
    server->connectToStorage();
    server->connectToIpcServers();
    long before = residentBytes();
    std::promise<void> recovered;
    double cpuStart = processCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    server->startFileRecovery([&recovered] { recovered.set_value(); });
    recovered.get_future().wait();
    auto end = std::chrono::steady_clock::now();
    cpu += processCpuSeconds() - cpuStart;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    addedBytes = static_cast<double>(residentBytes() - before);

    std::promise<void> disconnected;
    server->disconnectFromStorageAndIpcServers([&disconnected] { disconnected.set_value(); });
    disconnected.get_future().wait();
    server->unregisterServer();
    if (!unorderly) fileManager->shutdown();
  }
  countProcessCpu(state, cpu);
  state.counters["bytes_per_bitmap"] = addedBytes / n;
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ServerRecovery(benchmark::State& state) {
  LargeStore store(static_cast<int>(state.range(0)));
  RunRecoveries(state, store, false);
}
BENCHMARK(BM_ServerRecovery)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ServerRecoveryValidating(benchmark::State& state) {
  const LargeStore& store = RealStore(static_cast<int>(state.range(0)));
  store.markUnorderlyEnd();
  RunRecoveries(state, store, true);
}
BENCHMARK(BM_ServerRecoveryValidating)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
