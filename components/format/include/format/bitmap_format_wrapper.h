/*
 * Passes each call of the format interface on to a wrapped format and returns what that gives, so
 * a subclass changes single calls and inherits the rest. Descriptions and thumbnail lists go
 * through by reference, so what the target writes into them reaches the caller directly.
 * Exceptions from the target pass through unchanged. The wrapper keeps no state besides its share
 * in the target.
 */
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "format/i_bitmap_format.h"

namespace kestrin::dovrel::quon {

// A format that forwards every call to a target format, so that a test double (a read error, a
// full disk, a slow store) overrides only the calls it changes. Thread-safe as the target is.
class BitmapFormatWrapper : public IBitmapFormat {
 public:
  // The target must not be null: the forwarding calls dereference it without a check.
  explicit BitmapFormatWrapper(std::shared_ptr<IBitmapFormat> target)
      : target_(std::move(target)) {}
  BitmapFormatWrapper(const BitmapFormatWrapper&) = delete;
  BitmapFormatWrapper& operator=(const BitmapFormatWrapper&) = delete;

  // Gives access to the wrapped format itself, past any override. The reference is good for as
  // long as the wrapper, or another owner, keeps the target alive.
  IBitmapFormat& target() { return *target_; }

  int getBitmapOffset() override { return target_->getBitmapOffset(); }
  bool supportsThumbnails() override { return target_->supportsThumbnails(); }
  int addThumbnail(iface::quoni::BitmapInfo& info,
                   std::vector<iface::quoni::ThumbnailFileInfo>& thumbnails) override {
    return target_->addThumbnail(info, thumbnails);
  }
  void storeThumbnail(std::shared_ptr<IStorageFile> file, iface::quoni::ThumbnailInfo thumbnail,
                      iface::quoni::BitmapInfo& info,
                      std::vector<iface::quoni::ThumbnailFileInfo>& thumbnails) override {
    // The file and the thumbnail are moved on, which spares a copy of the pixels. An override that
    // still needs either of them after forwarding must keep its own copy first.
    target_->storeThumbnail(std::move(file), std::move(thumbnail), info, thumbnails);
  }
  bool completeInfo(iface::quoni::BitmapInfo& info) override { return target_->completeInfo(info); }
  int getBufferSize(const iface::quoni::BitmapInfo& info) override {
    return target_->getBufferSize(info);
  }
  void afterFileWrite(std::shared_ptr<IStorageFile> file, iface::quoni::BitmapInfo& info) override {
    target_->afterFileWrite(std::move(file), info);
  }
  void finishFileWrite(std::shared_ptr<IStorageFile> file,
                       iface::quoni::BitmapInfo& info) override {
    // A target that calls its own methods does not come back through the wrapper.
    // BitmapFileFormat, for one, runs its own afterFileWrite inside finishFileWrite, so an
    // override of afterFileWrite is not reached from here.
    target_->finishFileWrite(std::move(file), info);
  }
  void writeBitmap(std::shared_ptr<IStorageFile> file, iface::quoni::BitmapInfo& info,
                   const void* data) override {
    target_->writeBitmap(std::move(file), info, data);
  }
  void readFileInfo(std::shared_ptr<IStorageFile> file, iface::quoni::BitmapInfo& info,
                    std::vector<iface::quoni::ThumbnailFileInfo>& thumbnails) override {
    target_->readFileInfo(std::move(file), info, thumbnails);
  }
  void readBitmap(std::shared_ptr<IStorageFile> file, const iface::quoni::BitmapInfo& info,
                  void* data) override {
    target_->readBitmap(std::move(file), info, data);
  }
  void readCompressedBitmap(std::shared_ptr<IStorageFile> file,
                            const iface::quoni::BitmapInfo& info, void* data) override {
    target_->readCompressedBitmap(std::move(file), info, data);
  }
  bool verifyFile(std::shared_ptr<IStorageFile> file, iface::quoni::BitmapInfo& info) override {
    return target_->verifyFile(std::move(file), info);
  }

 private:
  std::shared_ptr<IBitmapFormat> target_;
};

}  // namespace kestrin::dovrel::quon
