#include "filemanager/directory_file_manager.h"

#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "interfaces/thread_annotations.h"
#include "store_listing.h"
#include "wem/report.h"

namespace kestrin::iface::filemanageri {

namespace {

using dovrel::quon::Locked;

constexpr kestrin::wem::ReportTag kReport{"FILEMANAGER", 2, 0};

void report(const char* operation, const std::string& message) {
  WEM_REPORT_IN(kReport, operation, "%s", message.c_str());
}

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Creates each leading part in turn: for /a/b first /a, then /a/b, where the search finds no
// further slash and the loop ends. Parts that exist already are accepted.
void makeDirectories(const std::string& directory) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = directory.find('/', pos + 1);
    std::string partial = directory.substr(0, pos);
    if (partial.empty() || partial == "." || partial == "..") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throwErrno("create the store directory " + partial);
    }
  }
}

// Writes the marker durably: a power loss right after the start must still leave it.
void writeMarker(const std::string& directory, const std::string& path) {
  // O_NOFOLLOW makes the open fail when the marker's name is a symbolic link, instead of writing
  // to the link's target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throwErrno("write the running marker " + path);
  std::string pid = std::to_string(::getpid()) + "\n";
  bool ok =
      ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size()) && ::fsync(fd) == 0;
  // close() may overwrite errno, so the cause of the failure is kept for the exception.
  int error = errno;
  ::close(fd);
  if (!ok) {
    errno = error;
    throwErrno("write the running marker " + path);
  }
  // Syncing the file does not by itself make its name in the directory durable, so the directory
  // is synced too.
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace

// The recovery that a listener receives; it outlives the file manager harmlessly.
class DirectoryFileManager::Recovery final : public IFileRecovery {
 public:
  explicit Recovery(std::weak_ptr<DirectoryFileManager> manager) : manager_(std::move(manager)) {}

  void requestRecoveredFiles(int from, std::shared_ptr<IFilesRecoveredListener> listener) override {
    auto manager = manager_.lock();
    if (!manager) return;
    // The queued task holds a plain pointer: a shared one would let the manager's own queue keep
    // the manager alive.
    DirectoryFileManager* self = manager.get();
    manager->post([self, from, listener] { self->deliverFiles(from, listener); });
  }

 private:
  // Weak, so a listener that keeps its recovery does not prolong the manager's life; later
  // requests then do nothing.
  std::weak_ptr<DirectoryFileManager> manager_;
};

std::shared_ptr<DirectoryFileManager> DirectoryFileManager::Create(
    const std::string& storeDirectory) {
  // Recovered files are named by absolute, resolved paths, the names the storage knows its
  // files by, whatever form of the directory the owner gave.
  makeDirectories(storeDirectory);
  // canonical() needs an existing path, hence the directories are made first.
  std::error_code error;
  std::string resolved = std::filesystem::canonical(storeDirectory, error).string();
  if (error) throw std::system_error(error, "resolve the store directory " + storeDirectory);
  // The constructor is private, which rules out make_shared; shared ownership is needed for
  // weak_from_this().
  return std::shared_ptr<DirectoryFileManager>(new DirectoryFileManager(resolved));
}

DirectoryFileManager::DirectoryFileManager(std::string directory)
    : directory_(std::move(directory)) {
  std::string marker = directory_ + "/" + kRunningMarker;
  struct stat st {};
  // Must come before writeMarker(), or this run's own marker would be taken for an earlier one.
  validate_ = ::lstat(marker.c_str(), &st) == 0;
  writeMarker(directory_, marker);
  // Started last, so that the worker sees validate_ already settled.
  thread_ = std::thread([this] { run(); });
}

DirectoryFileManager::~DirectoryFileManager() { stop(); }

void DirectoryFileManager::addRecoveryListener(std::shared_ptr<IFileRecoveryListener> listener) {
  auto recovery = std::make_shared<Recovery>(weak_from_this());
  post([listener, recovery] { listener->recoveryStarted(recovery); });
}

void DirectoryFileManager::shutdown() {
  // Called before taking the mutex, which stop() and the finishing worker both lock. The marker
  // goes only once the worker has been joined.
  stop();
  Locked lock(mutex_);
  if (shutDown_) return;
  shutDown_ = true;
  std::string marker = directory_ + "/" + kRunningMarker;
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    report("kestrin::iface::filemanageri::DirectoryFileManager::shutdown",
           "cannot remove the running marker " + marker + ": " + std::strerror(errno));
  }
}

void DirectoryFileManager::post(std::function<void()> task) {
  Locked lock(mutex_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  wake_.notifyOne();
}

void DirectoryFileManager::run() {
  for (;;) {
    std::function<void()> task;
    {
      Locked lock(mutex_);
      // The predicate covers tasks posted before the wait began. Stopping is tested first
      // afterwards, so waiting tasks are not run.
      wake_.wait(mutex_, [this]() REQUIRES(mutex_) { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The lock is released by now, because a listener may request files from within
    // recoveryStarted, and that posts to the same queue. An exception leaving the thread function
    // would end the process.
    try {
      task();
    } catch (const std::exception& e) {
      report("kestrin::iface::filemanageri::DirectoryFileManager::run",
             std::string("recovery task failed: ") + e.what());
    }
  }
}

void DirectoryFileManager::stop() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    Locked lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
    wake_.notifyAll();
  }
  // True on a repeated stop, such as the destructor's after shutdown().
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the last reference went inside a listener call
  } else {
    thread_.join();
  }
}

bool DirectoryFileManager::stopping() {
  Locked lock(mutex_);
  return stopping_;
}

void DirectoryFileManager::deliverFiles(int from,
                                        const std::shared_ptr<IFilesRecoveredListener>& listener) {
  ListStore(
      directory_, from < 0 ? 0 : from, kBatchSize,
      [](const std::string& path, const std::string& cause) {
        report("kestrin::iface::filemanageri::DirectoryFileManager::deliverFiles",
               "skipping " + path + ": " + cause);
      },
      [&](const std::vector<RecoveredFile>& batch, bool last) {
        // Asked before each batch; after a stop the listing ends without delivering a batch marked
        // last.
        if (stopping()) return false;
        listener->filesRecovered(batch, validate_, last);
        return true;
      });
}

}  // namespace kestrin::iface::filemanageri
