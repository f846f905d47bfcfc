// JobMark: the writing side of a job's mark (storage/job_mark.h).
#include "storage/job_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <unordered_set>

#include "directory_sync.h"
#include "file_ops.h"
#include "interfaces/thread_annotations.h"
#include "job_mark_check.h"
#include "job_mark_file.h"
#include "job_mark_impl.h"
#include "storage/bitmap_file_name.h"
#include "storage/directory_bitmap_storage.h"

namespace kestrin::dovrel::quon {

JobMark::Impl::Impl(std::weak_ptr<DirectoryBitmapStorage> storage, std::string directory,
                    int directoryFd, bool sync)
    : storage_(std::move(storage)),
      directory_(std::move(directory)),
      directoryFd_(directoryFd),
      sync_(sync),
      recordSync_(std::make_shared<DirectorySync>(directory_, [this](const std::string&) {
        if (::fdatasync(fd_.load()) != 0) fileops::ThrowErrno("sync the job's mark", path());
      })) {}

JobMark::Impl::~Impl() {
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
  ::close(directoryFd_);
}

std::string JobMark::Impl::path() const {
  Locked lock(mutex_);
  return directory_ + "/" + name_;
}

void JobMark::Impl::observe(Step step, int bitmapId) {
  if (observer_) observer_(step, bitmapId);
}

std::shared_ptr<DirectoryBitmapStorage> JobMark::Impl::liveStorage() const {
  auto storage = storage_.lock();
  if (!storage) throw std::runtime_error("the job's store " + directory_ + " is closed");
  return storage;
}

void JobMark::Impl::create(int firstBitmapId) {
  nonce_ = jobmark::NewNonce();
  const std::string temporary = jobmark::TemporaryMarkName(nonce_);
  const std::string name = jobmark::MarkName(nonce_);
  const std::string temporaryPath = directory_ + "/" + temporary;
  const int fd = ::openat(directoryFd_, temporary.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fileops::ThrowErrno("write the job's mark", temporaryPath);
  fileops::FileDescriptor owned(fd);
  try {
    const auto header = jobmark::EncodeHeader(nonce_);
    const auto record = jobmark::EncodeRecord(nonce_, jobmark::RecordKind::PAGE, firstBitmapId);
    fileops::WriteFully(fd, 0, header.data(), header.size(), temporaryPath);
    fileops::WriteFully(fd, header.size(), record.data(), record.size(), temporaryPath);
    if (sync_ && ::fdatasync(fd) != 0) fileops::ThrowErrno("sync the job's mark", temporaryPath);
    // The mark appears whole, under a name that nothing else holds (a link where the file
    // system cannot rename without replacing: it fails as well when the name is taken).
    if (::renameat2(directoryFd_, temporary.c_str(), directoryFd_, name.c_str(),
                    RENAME_NOREPLACE) != 0) {
      if ((errno != EINVAL && errno != ENOSYS) ||
          ::linkat(directoryFd_, temporary.c_str(), directoryFd_, name.c_str(), 0) != 0) {
        fileops::ThrowErrno("name the job's mark " + name + ", written as", temporaryPath);
      }
      ::unlinkat(directoryFd_, temporary.c_str(), 0);
    }
  } catch (...) {
    ::unlinkat(directoryFd_, temporary.c_str(), 0);
    throw;
  }
  name_ = name;
  end_ = jobmark::kHeaderBytes + jobmark::kRecordBytes;
  fd_.store(owned.release());
  // Before any page of the job can be: the mark's entry is on the disk.
  if (sync_) fileops::SyncDirectory(directory_);
}

void JobMark::Impl::add(int bitmapId) {
  std::shared_ptr<DirectoryBitmapStorage> storage = liveStorage();
  bool first = false;
  {
    Locked lock(mutex_);
    if (over_) throw std::logic_error("the job's mark " + name_ + " has ended: no page is added");
    if (!named_.insert(bitmapId).second) return;
    try {
      if (name_.empty()) {
        first = true;
        create(bitmapId);
      } else {
        const auto record = jobmark::EncodeRecord(nonce_, jobmark::RecordKind::PAGE, bitmapId);
        fileops::WriteFully(fd_.load(), end_, record.data(), record.size(),
                            directory_ + "/" + name_);
        end_ += record.size();
      }
    } catch (...) {
      named_.erase(bitmapId);
      throw;
    }
    order_.push_back(bitmapId);
  }
  // Concurrent adds share the sync of the records written so far.
  if (sync_ && !first) recordSync_->sync();
  storage->setPending({bitmapId}, true);
  observe(first ? Step::CREATED : Step::NAMED, bitmapId);
}

void JobMark::Impl::commit() {
  Locked lock(mutex_);
  if (over_) return;
  // Every page is on the disk, with its pending bit, before the record that commits them: the
  // held stores of pages without a client's write commit now. A page that cannot be leaves the
  // job uncommitted.
  if (!name_.empty()) {
    if (auto storage = storage_.lock()) storage->commitJobPages(order_);
  }
  over_ = true;
  if (name_.empty()) return;
  const std::string markPath = directory_ + "/" + name_;
  const auto record = jobmark::EncodeRecord(nonce_, jobmark::RecordKind::COMMIT, 0);
  fileops::WriteFully(fd_.load(), end_, record.data(), record.size(), markPath);
  if (sync_ && ::fdatasync(fd_.load()) != 0) fileops::ThrowErrno("sync the job's mark", markPath);
  observe(Step::COMMIT_RECORDED, 0);
  // Later stores of the pages are plain ones; then the bits of the stored pages go.
  if (auto storage = storage_.lock()) storage->setPending(order_, false);
  jobmark::ClearPendingBits(directoryFd_, directory_, order_, sync_,
                            [this](int id) { observe(Step::PAGE_COMMITTED, id); });
  removeMark();
}

void JobMark::Impl::end() {
  Locked lock(mutex_);
  if (over_) return;
  over_ = true;
  if (name_.empty()) return;
  // A page left uncommitted in this process goes to the disk with its pending bit, so the mark
  // below sees it and the next start removes it.
  if (auto storage = storage_.lock()) {
    try {
      storage->commitHeldStores(order_);
    } catch (const std::exception&) {
      // A page whose store failed is gone; the rest are on the disk.
    }
  }
  for (int id : order_) {
    struct stat status {};
    if (::fstatat(directoryFd_, BitmapFileName(id).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        IsPendingPage(status)) {
      return;  // a page is left: the mark stays for the next start, and so do the pending ids
    }
  }
  if (auto storage = storage_.lock()) storage->setPending(order_, false);
  removeMark();
}

void JobMark::Impl::removeMark() {
  const int fd = fd_.exchange(-1);
  struct stat own {};
  const bool known = ::fstat(fd, &own) == 0;
  ::close(fd);
  // Only the file this job wrote: an entry that took its name meanwhile is not the job's.
  if (known && jobmark::RemoveMark(directoryFd_, directory_, name_, own.st_dev, own.st_ino)) {
    if (sync_) fileops::SyncDirectory(directory_);
    observe(Step::REMOVED, 0);
  }
}

JobMark::JobMark(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

JobMark::~JobMark() {
  try {
    impl_->end();
  } catch (const std::exception&) {
    // A mark left behind only has the next start look for the pages again.
  }
}

void JobMark::add(int bitmapId) { impl_->add(bitmapId); }
void JobMark::commit() { impl_->commit(); }
void JobMark::end() { impl_->end(); }

std::string JobMark::name() const {
  Locked lock(impl_->mutex_);
  return impl_->name_;
}

std::vector<int> JobMark::bitmapIds() const {
  Locked lock(impl_->mutex_);
  return impl_->order_;
}

void JobMark::observeSteps(StepObserver observer) { impl_->observer_ = std::move(observer); }

}  // namespace kestrin::dovrel::quon
