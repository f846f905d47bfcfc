// Recovery of a large store: the file manager's listing, the bitmap table and the bitmap lists
// sent to the administration server, against a bare readdir + stat of the same directory.
//
//   BM_ReaddirStat/n       opendir, readdir and fstatat of every entry
//   BM_ServerRecovery/n    startFileRecovery until its callback (table filled, lists sent);
//                          counter bytes_per_bitmap: resident memory the recovery added, per bitmap
//
// The store holds n bitmap files; a recovery without validation (the previous run ended in
// order) reads only the directory, so the files may be empty.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "filemanager/directory_file_manager.h"
#include "quon/i_quon_server.h"
#include "settings/settings.h"
#include "tolmi/embedded_admin_server.h"
#include "wem/wem.h"

namespace {

using kestrin::dovrel::quon::IQuonServer;

// A store directory with n empty bitmap files, made once per n.
class LargeStore {
 public:
  explicit LargeStore(int n) {
    char pattern[] = "/tmp/quon-recovery-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    root_ = pattern;
    std::filesystem::create_directories(store());
    std::filesystem::permissions(store(), std::filesystem::perms::owner_all);
    for (int id = 1; id <= n; ++id) {
      char name[32];
      std::snprintf(name, sizeof name, "/%010d.qbm", id);
      int fd = ::open((store() + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("cannot create the store's files");
      ::close(fd);
    }
  }
  ~LargeStore() { std::filesystem::remove_all(root_); }
  std::string store() const { return root_ + "/store"; }
  std::string runtime() const { return root_ + "/run"; }

 private:
  std::string root_;
};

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
  for (auto _ : state) {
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
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReaddirStat)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServerRecovery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  LargeStore store(n);
  kestrin::dovrel::quon::Settings settings = kestrin::dovrel::quon::Settings::Defaults();
  settings.storeDirectory = store.store();
  settings.runtimeDirectory = store.runtime();
  settings.sharedMemorySize = std::int64_t{64} << 20;
  kestrin::dovrel::quon::ScopedSettings scoped(settings);
  kestrin::wem::setTraceLevel(0);
  double addedBytes = 0;
  for (auto _ : state) {
    kestrin::iface::tolmi::EmbeddedAdminServer::Instance()->reset();
    auto fileManager = kestrin::iface::filemanageri::DirectoryFileManager::Create(store.store());
    std::shared_ptr<IQuonServer> server = IQuonServer::GetBitmapServer();
    server->registerServer(fileManager);
    server->connectToStorage();
    server->connectToIpcServers();
    long before = residentBytes();
    std::promise<void> recovered;
    auto start = std::chrono::steady_clock::now();
    server->startFileRecovery([&recovered] { recovered.set_value(); });
    recovered.get_future().wait();
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    addedBytes = static_cast<double>(residentBytes() - before);

    std::promise<void> disconnected;
    server->disconnectFromStorageAndIpcServers([&disconnected] { disconnected.set_value(); });
    disconnected.get_future().wait();
    server->unregisterServer();
    fileManager->shutdown();
  }
  state.counters["bytes_per_bitmap"] = addedBytes / n;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ServerRecovery)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
