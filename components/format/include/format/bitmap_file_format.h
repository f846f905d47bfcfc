#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/band_index.h"
#include "format/codec_params.h"
#include "format/file_layout.h"
#include "format/i_bitmap_format.h"

namespace kestrin::dovrel::quon {

class Codec;

// The format of one BitmapType on the shared file layout (format/file_layout.h): a header block
// with the description and the thumbnail directory, the thumbnail area, and the type's stored
// stream at the fixed data offset. The types differ only in their codec.
//
// ZSTD and LZ4 store a page of several bands as a banded stream (format/band_index.h): a frame
// per band, compressed and decompressed on up to K threads of the process's one pool of codec
// threads, K being the codecThreads setting (default: the cores the process may use), straight
// from and into the caller's memory. A group of rows whose separations carry the same shapes
// (rich black) is stored as one interleaved band when a probe finds that smaller (layout version
// 3); loads give the planar page all the same. A page of one band, a RAW page and a file a client
// wrote as one frame have a stream of one frame (layout version 1), as every file before bands;
// every version loads.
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
  // How the compressed types cut a page into bands (tests cut small pages into many) and which
  // groups of rows they interleave.
  struct Banding {
    std::size_t bandBytes = codec::kBandBytes;
    std::size_t parallelFrom = codec::kParallelBandsFrom;  // smaller pages: the caller alone
    codec::InterleavePolicy interleave = codec::InterleavePolicy::PROBED;
  };

  explicit BitmapFileFormat(iface::quoni::BitmapType type) : BitmapFileFormat(type, Banding{}) {}
  BitmapFileFormat(iface::quoni::BitmapType type, Banding banding);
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
  // The checksum of a client's stored stream, once it is known to give exactly the data size
  // (band after band when it has an index); throws DamagedStream otherwise.
  std::uint64_t checkClientStream(IStorageFile& file, const iface::quoni::BitmapInfo& info,
                                  const std::optional<layout::BandIndex>& index) const;
  // The threads that code a page of `size` bytes.
  unsigned threadsFor(std::int64_t size) const;
  std::string name(IStorageFile& file) const;

  const Codec& codec_;
  const Banding banding_;
};

}  // namespace kestrin::dovrel::quon
