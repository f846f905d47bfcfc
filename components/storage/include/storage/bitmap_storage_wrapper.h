/*
 * Puts a pass-through layer between callers and one storage, with arguments and results unchanged
 * and no state but the pointer to the target. A subclass overrides a call and reaches the real
 * behaviour through target(). Calls the target makes on itself do not come back through the
 * subclass.
 */
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/i_bitmap_storage.h"

namespace kestrin::dovrel::quon {

// A storage that forwards every call to a target storage, so that a test double (a full disk, a
// read error, a slow commit) overrides only the calls it changes. Thread-safe as the target is.
class BitmapStorageWrapper : public IBitmapStorage {
 public:
  // The target must not be null: nothing checks it here, and the forwards dereference it.
  explicit BitmapStorageWrapper(std::shared_ptr<IBitmapStorage> target)
      : target_(std::move(target)) {}
  BitmapStorageWrapper(const BitmapStorageWrapper&) = delete;
  BitmapStorageWrapper& operator=(const BitmapStorageWrapper&) = delete;

  IBitmapStorage& target() { return *target_; }

  bool removeBitmap(int bitmapId) override { return target_->removeBitmap(bitmapId); }
  // Goes to the target's own batch call, so a double that overrides only removeBitmap does not see
  // the ids of removeBitmaps({3, 4}).
  bool removeBitmaps(const std::vector<int>& bitmapIds) override {
    return target_->removeBitmaps(bitmapIds);
  }
  // The file returned is the target's own: a double that changes reads or closeFile() must wrap
  // that file too.
  std::shared_ptr<IStorageFile> openBitmapFile(int bitmapId, bool durable,
                                               bool forWriting) override {
    return target_->openBitmapFile(bitmapId, durable, forWriting);
  }
  std::string acquireFile(int bitmapId, bool forReading) override {
    return target_->acquireFile(bitmapId, forReading);
  }
  bool releaseFile(int bitmapId, bool forReading) override {
    return target_->releaseFile(bitmapId, forReading);
  }
  int getBitmapIdFromFileName(const std::string& fileName) override {
    return target_->getBitmapIdFromFileName(fileName);
  }
  iface::quoni::BitmapType getBitmapType(int bitmapId) override {
    return target_->getBitmapType(bitmapId);
  }
  bool prepareBitmap(const iface::quoni::BitmapInfo& info) override {
    return target_->prepareBitmap(info);
  }
  bool addRecoveredFile(const std::string& fileName, int fileId) override {
    return target_->addRecoveredFile(fileName, fileId);
  }
  void readBitmapInfo(iface::quoni::BitmapInfo& info) override { target_->readBitmapInfo(info); }
  // A file that a double has wrapped reaches the target still wrapped.
  void describeFile(IStorageFile& file, iface::quoni::BitmapInfo& info) override {
    target_->describeFile(file, info);
  }
  int getHighestTakenBitmapId() override { return target_->getHighestTakenBitmapId(); }
  std::unique_ptr<JobMark> beginJob() override { return target_->beginJob(); }
  UnfinishedJobs finishUnfinishedJobs() override { return target_->finishUnfinishedJobs(); }

 private:
  // Set once in the constructor, so concurrent calls read it without a lock.
  std::shared_ptr<IBitmapStorage> target_;
};

}  // namespace kestrin::dovrel::quon
