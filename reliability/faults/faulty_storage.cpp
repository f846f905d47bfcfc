/*
 * Puts a fault switch between a bitmap storage and its files. The factory builds a storage around
 * the real one, and that storage wraps each file it opens so that reads, writes and commits
 * consult the shared switch before they reach the target. A raised fault is counted and thrown as
 * std::system_error in place of the real call. Commits also pass a gate, where a test can park one
 * bitmap's commit and let it go later.
 */
#include "faults/faulty_storage.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

namespace kestrin::reliability {

using dovrel::quon::IStorageFile;

namespace {

// A storage file whose I/O fails while the switch says so. One user at a time, as every storage
// file; the switch may change meanwhile.
class FaultyFile final : public IStorageFile {
 public:
  FaultyFile(std::shared_ptr<IStorageFile> target, std::shared_ptr<FaultSwitch> faults)
      : target_(std::move(target)), faults_(std::move(faults)), path_(target_->getPath()) {}
  FaultyFile(const FaultyFile&) = delete;
  FaultyFile& operator=(const FaultyFile&) = delete;

  bool closeFile() override {
    if (!target_) return false;  // discarded by a failed commit
    if (target_->isWritable()) {
      // The gate comes before the fault check, so a COMMIT_ERROR injected while the commit is held
      // still hits it.
      faults_->passCommitGate(target_->getBitmapId());
      if (faults_->current() == StorageFault::COMMIT_ERROR) {
        faults_->raised();
        target_.reset();  // dropped uncommitted: a writable file removes what it wrote
        throw std::system_error(EIO, std::generic_category(), "fsync " + path_);
      }
    }
    return target_->closeFile();
  }
  int getBitmapId() const override { return target_->getBitmapId(); }
  bool isWritable() const override { return target_->isWritable(); }
  std::string getPath() const override { return path_; }
  std::int64_t getSize() override { return target_->getSize(); }
  void readAt(std::int64_t offset, void* buffer, std::size_t length) override {
    failIf(StorageFault::READ_ERROR, EIO, "pread");
    target_->readAt(offset, buffer, length);
  }
  void writeAt(std::int64_t offset, const void* data, std::size_t length) override {
    failIf(StorageFault::NO_SPACE, ENOSPC, "pwrite");
    target_->writeAt(offset, data, length);
  }
  void truncate(std::int64_t size) override {
    failIf(StorageFault::NO_SPACE, ENOSPC, "ftruncate");
    target_->truncate(size);
  }

 private:
  // Throws before the target is touched, so a failed write leaves no partial data. Only the
  // matching fault counts: under NO_SPACE, writeAt() throws ENOSPC while readAt() goes through.
  void failIf(StorageFault fault, int error, const char* operation) {
    if (faults_->current() != fault) return;
    faults_->raised();
    throw std::system_error(error, std::generic_category(),
                            std::string(operation) + " " + target_->getPath());
  }

  // Must stay declared before path_, whose initializer reads it.
  std::shared_ptr<IStorageFile> target_;
  std::shared_ptr<FaultSwitch> faults_;
  // A copy, because closeFile() names the path in its error after target_ is reset.
  const std::string path_;
};

}  // namespace

void FaultSwitch::holdCommits(int bitmapId) {
  dovrel::quon::Locked lock(gateMutex_);
  heldBitmap_ = bitmapId;
}

void FaultSwitch::releaseCommits() {
  dovrel::quon::Locked lock(gateMutex_);
  heldBitmap_.reset();
  gateChanged_.notify_all();
}

bool FaultSwitch::waitForHeldCommit() {
  dovrel::quon::Locked lock(gateMutex_);
  // One fixed deadline for the whole loop, so wakeups that find no waiting commit don't extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitingCommits_ == 0) {
    if (gateChanged_.wait_until(gateMutex_, deadline) == std::cv_status::timeout) {
      return waitingCommits_ > 0;
    }
  }
  return true;
}

void FaultSwitch::passCommitGate(int bitmapId) {
  dovrel::quon::Locked lock(gateMutex_);
  // An empty heldBitmap_ differs from every id, so with nothing held the commit passes at once.
  if (heldBitmap_ != bitmapId) return;
  // Counted before the notify, so that waitForHeldCommit() finds it on waking; the wait below
  // gives up gateMutex_, which lets releaseCommits() in.
  ++waitingCommits_;
  gateChanged_.notify_all();
  while (heldBitmap_ == bitmapId) gateChanged_.wait(gateMutex_);
  --waitingCommits_;
}

FaultyStorage::FaultyStorage(std::shared_ptr<dovrel::quon::IBitmapStorage> target,
                             std::shared_ptr<FaultSwitch> faults)
    : BitmapStorageWrapper(std::move(target)), faults_(std::move(faults)) {}

std::shared_ptr<IStorageFile> FaultyStorage::openBitmapFile(int bitmapId, bool durable,
                                                            bool forWriting) {
  return std::make_shared<FaultyFile>(
      BitmapStorageWrapper::openBitmapFile(bitmapId, durable, forWriting), faults_);
}

dovrel::quon::IBitmapStorage::Factory FaultyStorageFactory(std::shared_ptr<FaultSwitch> faults) {
  // The provider is read here, not when the factory runs, so once this factory is installed it
  // still calls the earlier one and not itself.
  return [real = dovrel::quon::IBitmapStorage::Provider().get(), faults](auto fileManager) {
    return std::make_shared<FaultyStorage>(real(fileManager), faults);
  };
}

}  // namespace kestrin::reliability
