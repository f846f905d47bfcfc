#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "interfaces/service_slot.h"
#include "quoni/bitmap_info.h"
#include "quoni/records.h"
#include "storage/i_storage_file.h"

namespace kestrin::dovrel::quon {

// The file layout and compression of one BitmapType. Stateless and thread-safe: calls for
// different files may run concurrently. Failures throw std::runtime_error naming the file and
// the cause. The implementation is BitmapFileFormat (format/bitmap_file_format.h), which states
// the meaning of addThumbnail's number and of the thumbnail records; README.md of this component
// documents the file layout and what a client that writes a file itself must write.
class IBitmapFormat {
 public:
  using Factory = std::function<std::shared_ptr<IBitmapFormat>(iface::quoni::BitmapType)>;

  // The format of the type; throws std::invalid_argument for an unknown type. Replaceable
  // through Provider().
  static std::shared_ptr<IBitmapFormat> GetFormat(iface::quoni::BitmapType type);
  static platform::ServiceSlot<Factory>& Provider();

  // Offset of the stored data within a file of this type.
  virtual int getBitmapOffset() = 0;
  virtual bool supportsThumbnails() = 0;
  // Begins a thumbnail; returns its number, which the client puts in the ThumbnailInfo it hands
  // to closeThumbnail.
  virtual int addThumbnail(iface::quoni::BitmapInfo& info,
                           std::vector<iface::quoni::ThumbnailFileInfo>& thumbnails) = 0;
  // Writes the thumbnail into the file and its record into the list.
  virtual void storeThumbnail(std::shared_ptr<IStorageFile> file,
                              iface::quoni::ThumbnailInfo thumbnail, iface::quoni::BitmapInfo& info,
                              std::vector<iface::quoni::ThumbnailFileInfo>& thumbnails) = 0;
  // Completes a description: the data size from the geometry. False when it cannot.
  virtual bool completeInfo(iface::quoni::BitmapInfo& info) = 0;
  // Bytes of shared memory needed for the uncompressed data (at least the data size).
  virtual int getBufferSize(const iface::quoni::BitmapInfo& info) = 0;
  // After a client wrote the file itself: afterFileWrite finds the stored size,
  // finishFileWrite checks the data and completes the file (sizes, checksums) so it is sound.
  virtual void afterFileWrite(std::shared_ptr<IStorageFile> file,
                              iface::quoni::BitmapInfo& info) = 0;
  virtual void finishFileWrite(std::shared_ptr<IStorageFile> file,
                               iface::quoni::BitmapInfo& info) = 0;
  // Stores info.getSize() bytes from data into the file (compressing them for compressed types)
  // and fills in the compressed size.
  virtual void writeBitmap(std::shared_ptr<IStorageFile> file, iface::quoni::BitmapInfo& info,
                           const void* data) = 0;
  // Reads the description and the thumbnail list of a stored file.
  virtual void readFileInfo(std::shared_ptr<IStorageFile> file, iface::quoni::BitmapInfo& info,
                            std::vector<iface::quoni::ThumbnailFileInfo>& thumbnails) = 0;
  // Loads the uncompressed data (info.getSize() bytes) into data.
  virtual void readBitmap(std::shared_ptr<IStorageFile> file, const iface::quoni::BitmapInfo& info,
                          void* data) = 0;
  // Copies the stored stream (info.getSizeCompressed() bytes) into data.
  virtual void readCompressedBitmap(std::shared_ptr<IStorageFile> file,
                                    const iface::quoni::BitmapInfo& info, void* data) = 0;
  // True when the file is sound: complete, undamaged and matching the description.
  virtual bool verifyFile(std::shared_ptr<IStorageFile> file, iface::quoni::BitmapInfo& info) = 0;
  virtual ~IBitmapFormat() = default;
};

}  // namespace kestrin::dovrel::quon
