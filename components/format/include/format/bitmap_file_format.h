#pragma once

#include <memory>
#include <string>
#include <vector>

#include "format/file_layout.h"
#include "format/i_bitmap_format.h"

namespace kestrin::dovrel::quon {

class Codec;

// The format of one BitmapType on the shared file layout (format/file_layout.h): a header block
// with the description and the thumbnail directory, the thumbnail area, and the type's stored
// stream at the fixed data offset. The types differ only in their codec.
//
// Thread-safe: calls for different files may run concurrently (each call works on the file it is
// given, which must have one user at a time, see IStorageFile). The only state is the process's
// record of the streams it compressed or decoded whole (known_streams.h).
//
// Meanings that the interface leaves open:
//   addThumbnail returns the number that the next stored thumbnail gets: one more than the
//     highest number in the list, 0 for the first. It changes nothing; storeThumbnail stores the
//     thumbnail under the number the client put into its ThumbnailInfo.
//   storeThumbnail compresses the pixels with the bitmap type's codec into the thumbnail area
//     after the thumbnails already there, records it in the file's directory and replaces the
//     list with the file's directory. A thumbnail that does not fit the area, a 61st thumbnail,
//     a number already stored or pixels that do not match the geometry throw.
//   finishFileWrite decodes the client's whole stream and checks that it gives exactly the data
//     size, unless its bytes are those of a stream this process compressed or decoded whole
//     before (an update that only added thumbnails): then one pass over them finds it.
//   A ThumbnailFileInfo's offset and storedSize locate the stored bytes in the file, its type
//     names their encoding (the codec of the bitmap's type), size is the uncompressed size and
//     checksum the XXH3-64 of the stored bytes.
class BitmapFileFormat final : public IBitmapFormat {
 public:
  explicit BitmapFileFormat(iface::quoni::BitmapType type);
  BitmapFileFormat(const BitmapFileFormat&) = delete;
  BitmapFileFormat& operator=(const BitmapFileFormat&) = delete;

  int getBitmapOffset() override;
  bool supportsThumbnails() override;
  int addThumbnail(iface::quoni::BitmapInfo& info,
                   std::vector<iface::quoni::ThumbnailFileInfo>& thumbnails) override;
  void storeThumbnail(std::shared_ptr<IStorageFile> file, iface::quoni::ThumbnailInfo thumbnail,
                      iface::quoni::BitmapInfo& info,
                      std::vector<iface::quoni::ThumbnailFileInfo>& thumbnails) override;
  bool completeInfo(iface::quoni::BitmapInfo& info) override;
  int getBufferSize(const iface::quoni::BitmapInfo& info) override;
  void afterFileWrite(std::shared_ptr<IStorageFile> file, iface::quoni::BitmapInfo& info) override;
  void finishFileWrite(std::shared_ptr<IStorageFile> file, iface::quoni::BitmapInfo& info) override;
  void writeBitmap(std::shared_ptr<IStorageFile> file, iface::quoni::BitmapInfo& info,
                   const void* data) override;
  void readFileInfo(std::shared_ptr<IStorageFile> file, iface::quoni::BitmapInfo& info,
                    std::vector<iface::quoni::ThumbnailFileInfo>& thumbnails) override;
  void readBitmap(std::shared_ptr<IStorageFile> file, const iface::quoni::BitmapInfo& info,
                  void* data) override;
  void readCompressedBitmap(std::shared_ptr<IStorageFile> file,
                            const iface::quoni::BitmapInfo& info, void* data) override;
  bool verifyFile(std::shared_ptr<IStorageFile> file, iface::quoni::BitmapInfo& info) override;

 private:
  // The header of a stored file; throws naming the file unless it is complete and of this type.
  layout::FileHeader soundHeader(IStorageFile& file) const;
  // Throws unless the file ends exactly after the stored stream of the header.
  void checkLength(IStorageFile& file, const layout::FileHeader& header) const;
  void checkThumbnails(IStorageFile& file, const layout::FileHeader& header) const;
  // The checksum of a client's stored stream, once it is known to give exactly the data size;
  // throws DamagedStream otherwise.
  std::uint64_t checkClientStream(IStorageFile& file, const iface::quoni::BitmapInfo& info) const;
  std::string name(IStorageFile& file) const;

  const Codec& codec_;
};

}  // namespace kestrin::dovrel::quon
