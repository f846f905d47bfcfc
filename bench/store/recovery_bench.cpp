// The recovery listing of a store of 100,000 bitmap files against a bare readdir + stat of the
// same directory, and the heap the listing holds at its first and at its last batch.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include "filemanager/directory_file_manager.h"
#include "storage/bitmap_file_name.h"
#include "wem/wem.h"

namespace {

using kestrin::iface::filemanageri::DirectoryFileManager;
using kestrin::iface::filemanageri::IFileRecovery;
using kestrin::iface::filemanageri::IFileRecoveryListener;
using kestrin::iface::filemanageri::IFilesRecoveredListener;
using kestrin::iface::filemanageri::RecoveredFile;

// Ids run from 1 to this value, so a complete pass over the store reports files = 100000 in either
// benchmark.
constexpr int kFiles = 100000;

// The initializer of the static runs once, on the first call, and creates the empty files; later
// calls return the same path. The process id in the name keeps two runs at the same time out of
// each other's directory.
const std::string& StoreDirectory() {
  static const std::string directory = [] {
    const char* base = std::getenv("QUON_BENCH_DIR");
    std::string dir =
        std::string(base ? base : "/tmp") + "/quon-recovery-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    for (int id = 1; id <= kFiles; ++id) {
      std::string path = dir + "/" + kestrin::dovrel::quon::BitmapFileName(id);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("cannot create " + path);
      ::close(fd);
    }
    return dir;
  }();
  return directory;
}

// Asking for the directory before the loop keeps the creation of the files out of the timing. The
// count restarts in each iteration, so the counter shows one pass and not the sum of them.
void BM_ReaddirStat(benchmark::State& state) {
  const std::string& dir = StoreDirectory();
  std::size_t files = 0;
  for (auto _ : state) {
    files = 0;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* entry = ::readdir(d)) {
      struct stat st {};
      // The regular-file test drops the entries "." and "..", so 100002 directory entries count as
      // 100000 files.
      if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        ++files;
      }
    }
    ::closedir(d);
  }
  state.counters["files"] = static_cast<double>(files);
}

// Counts the delivered files and samples the heap in use at the first and the last batch.
class CountingListener : public IFileRecoveryListener,
                         public IFilesRecoveredListener,
                         public std::enable_shared_from_this<CountingListener> {
 public:
  // Asks for the files from position 0 and hands itself over as the receiver. shared_from_this
  // needs the object to be owned by a shared_ptr already, hence the make_shared in
  // BM_RecoveryListing.
  void recoveryStarted(std::shared_ptr<IFileRecovery> recovery) override {
    recovery->requestRecoveredFiles(0, shared_from_this());
  }
  void filesRecovered(const std::vector<RecoveredFile>& files, bool, bool last) override {
    // Sampled before taking the lock, at the start of the callback, while the delivered batch is
    // still held.
    std::size_t heap = mallinfo2().uordblks;
    std::lock_guard<std::mutex> lock(mutex_);
    if (batches_++ == 0) firstHeap_ = heap;
    lastHeap_ = heap;
    files_ += files.size();
    // Set under the mutex that wait() holds while it tests the flag, so the last batch cannot slip
    // in between the test and the sleep.
    done_ = last;
    if (last) finished_.notify_all();
  }
  // Returns at once if the last batch came before the call, and sleeps on through spurious
  // wakeups, because only done_ ends the wait.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return done_; });
  }
  std::size_t files() {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
  }
  std::size_t batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  // Subtracts as doubles: a heap that shrank from 5000 to 3000 bytes gives -2000, where the
  // unsigned difference would wrap to a huge number.
  double heapGrowth() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<double>(lastHeap_) - static_cast<double>(firstHeap_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t files_ = 0, batches_ = 0, firstHeap_ = 0, lastHeap_ = 0;
  bool done_ = false;
};

// One manager serves all iterations, while each iteration registers a new listener, since done_
// and the counts are never reset. The counters therefore describe the last listing only.
void BM_RecoveryListing(benchmark::State& state) {
  kestrin::wem::setStandardErrorSink(false);
  auto manager = DirectoryFileManager::Create(StoreDirectory());
  std::shared_ptr<CountingListener> listener;
  for (auto _ : state) {
    listener = std::make_shared<CountingListener>();
    manager->addRecoveryListener(listener);
    listener->wait();
  }
  manager->shutdown();
  state.counters["files"] = static_cast<double>(listener->files());
  state.counters["batches"] = static_cast<double>(listener->batches());
  state.counters["heap_growth_bytes"] = listener->heapGrowth();
}

BENCHMARK(BM_ReaddirStat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecoveryListing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the last benchmark, as they all share the one directory.
  std::filesystem::remove_all(StoreDirectory());
  return 0;
}
