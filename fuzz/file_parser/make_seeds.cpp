// Writes the seed corpus of the file parser fuzz target: sound files of every type, with and
// without geometry and thumbnails, with streams of one frame and banded ones (a few bands, and
// many small ones, and in interleaved row groups), as the server stores them, plus a few damaged
// ones, each turned into a fuzz
// input (fuzz_input.h).
//
// usage: quon_fuzz_make_file_seeds DIRECTORY

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "file_parser/fuzz_input.h"
#include "format/bitmap_file_format.h"
#include "format/codec_params.h"
#include "format/file_layout.h"
#include "format/i_bitmap_format.h"
#include "storage/bitmap_file_name.h"
#include "storage/directory_bitmap_storage.h"

namespace {

using kestrin::dovrel::quon::BitmapFileFormat;
using kestrin::dovrel::quon::DirectoryBitmapStorage;
using kestrin::dovrel::quon::codec::InterleavePolicy;
using kestrin::fuzz::FileImage;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::BitmapType;
using kestrin::iface::quoni::ThumbnailFileInfo;
using kestrin::iface::quoni::ThumbnailInfo;
namespace layout = kestrin::dovrel::quon::layout;

// Gives runs of 7 equal bytes that step through 0, 51, 102, 153 and 204, and repeat every 35
// bytes. Seed 3 starts with seven bytes of 153, then seven of 204, then seven of 0. The same
// arguments give the same bytes, so the pixel data does not vary between runs.
std::vector<std::uint8_t> Pixels(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> pixels(size);
  for (std::size_t i = 0; i < size; ++i)
    pixels[i] = static_cast<std::uint8_t>((i / 7 + seed) % 5 * 51);
  return pixels;
}

// Stores bitmap 1 with the description and thumbnails, the way the server does (in bands of
// about bandBytes, interleaving the row groups the policy says), and returns its file's regions.
FileImage StoredFile(DirectoryBitmapStorage& storage, BitmapInfo info, int thumbnailCount,
                     std::size_t bandBytes, InterleavePolicy interleave) {
  // Every seed is stored under the same id, so the bitmap of the previous call has to go first.
  storage.removeBitmap(1);
  info.setBitmapId(1);
  auto format = std::make_shared<BitmapFileFormat>(
      info.getType(), BitmapFileFormat::Banding{bandBytes, bandBytes, interleave});
  // Must come before getSize is used below: for a page, main sets only the geometry and no size.
  format->completeInfo(info);
  auto file = storage.openBitmapFile(1, true, true);
  std::vector<std::uint8_t> data = Pixels(static_cast<std::size_t>(info.getSize()), 3);
  format->writeBitmap(file, info, data.data());
  file->closeFile();
  if (thumbnailCount > 0) {
    // This list is shared by all rounds of the loop: addThumbnail and storeThumbnail both receive
    // it, so each round works with the entries of the earlier ones.
    std::vector<ThumbnailFileInfo> thumbnails;
    storage.acquireFile(1, false);
    for (int i = 0; i < thumbnailCount; ++i) {
      ThumbnailInfo thumbnail;
      thumbnail.setNumber(format->addThumbnail(info, thumbnails));
      thumbnail.setWidth(8 + 4 * i);
      thumbnail.setHeight(4);
      // One byte per pixel, so the size must equal width times height: thumbnail 0 is 8 x 4 with
      // 32 bytes, thumbnail 1 is 12 x 4 with 48.
      thumbnail.setPixels(
          Pixels(static_cast<std::size_t>((8 + 4 * i) * 4), static_cast<unsigned>(i)));
      auto view = storage.openBitmapFile(1, true, true);
      format->storeThumbnail(view, thumbnail, info, thumbnails);
      view->closeFile();
    }
    storage.releaseFile(1, false);
    // Finishing needs a handle of its own, as each thumbnail's view is closed within its round. A
    // bitmap without thumbnails skips this whole block and stays as writeBitmap left it.
    auto finished = storage.openBitmapFile(1, true, true);
    format->afterFileWrite(finished, info);
    format->finishFileWrite(finished, info);
    finished->closeFile();
  }
  // Reads the raw file rather than going through the format, because the seed needs the exact
  // stored bytes, checksums included.
  std::ifstream in(storage.getBitmapPath(1), std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  FileImage image;
  image.name = kestrin::dovrel::quon::BitmapFileName(1);
  // 3 << 4 is 0x30: the type comes from the header and no repair bit is set, so the checksums are
  // used as stored.
  image.flags = static_cast<std::uint8_t>(kestrin::fuzz::kFormatFromHeader << 4);
  image.header.assign(bytes.begin(), bytes.begin() + layout::kHeaderSize);
  // Starts at the end of the header so that a file without thumbnails gets an empty area. The
  // maximum is taken because the directory need not list entries by offset. With a 4096-byte
  // header, one thumbnail at 4096 with 40 stored bytes ends the area at 4136.
  std::size_t thumbnailEnd = layout::kHeaderSize;
  auto decoded = layout::DecodeHeader(bytes.data(), layout::kHeaderSize);
  for (const ThumbnailFileInfo& t : decoded.header->thumbnails) {
    thumbnailEnd =
        std::max(thumbnailEnd, static_cast<std::size_t>(t.getOffset() + t.getStoredSize()));
  }
  image.thumbnails.assign(bytes.begin() + layout::kHeaderSize,
                          bytes.begin() + static_cast<std::ptrdiff_t>(thumbnailEnd));
  image.stream.assign(bytes.begin() + layout::kDataOffset, bytes.end());
  return image;
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the
// file. A seed of the same name from an earlier run is replaced.
void Write(const std::string& directory, const std::string& name, const FileImage& image) {
  std::vector<std::uint8_t> input = kestrin::fuzz::EncodeInput(image);
  std::ofstream(directory + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()),
             static_cast<std::streamsize>(input.size()));
}

}  // namespace

// Exits with 2 on wrong usage and 1 when no temporary directory can be made.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quon_fuzz_make_file_seeds DIRECTORY\n";
    return 2;
  }
  const std::string directory = argv[1];
  std::filesystem::create_directories(directory);
  // mkdtemp fills in the X characters in place, so this has to be a writable array. It holds the
  // real path afterwards, for the store and for the cleanup at the end.
  char pattern[] = "/tmp/quon-seeds-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  {
    // The store lives in an inner block so that this reference to it is gone before its directory
    // is removed.
    auto storage = DirectoryBitmapStorage::Open(std::string(pattern) + "/store", {false});
    constexpr std::size_t kBands = kestrin::dovrel::quon::codec::kBandBytes;
    // Pages of 4 separations: a band each in the server's bands, 4 each in bands of 72 bytes;
    // interleaved, 4 row groups of 6 rows in one band each (layout version 3).
    constexpr auto kPlanar = InterleavePolicy::NEVER;
    // Each row gives three seeds: as stored, "-fixed" and "-torn". Band size 72 is chosen to fit
    // the page set up below: 96 pixels of 1 bit make 12-byte lines, so a band holds 6 lines, the
    // 24 lines of a separation fill 4 bands, and 4 separations fill 16.
    const struct {
      const char* name;
      BitmapType type;
      int separations;  // 0: opaque data
      int thumbnails;
      std::size_t bandBytes;
      InterleavePolicy interleave;
    } files[] = {
        {"raw-opaque", BitmapType::RAW, 0, 0, kBands, kPlanar},
        {"raw-page-thumbnail", BitmapType::RAW, 4, 1, kBands, kPlanar},
        {"zstd-opaque", BitmapType::ZSTD, 0, 0, kBands, kPlanar},
        {"zstd-page-2-thumbnails", BitmapType::ZSTD, 4, 2, kBands, kPlanar},
        {"zstd-page-one-frame", BitmapType::ZSTD, 1, 1, kBands, kPlanar},
        {"zstd-page-16-bands", BitmapType::ZSTD, 4, 1, 72, kPlanar},
        {"zstd-page-interleaved-row-groups", BitmapType::ZSTD, 4, 1, 72, InterleavePolicy::ALWAYS},
        {"lz4-opaque", BitmapType::LZ4, 0, 0, kBands, kPlanar},
        {"lz4-page-thumbnail", BitmapType::LZ4, 4, 1, kBands, kPlanar},
        {"lz4-page-16-bands", BitmapType::LZ4, 4, 0, 72, kPlanar},
        {"lz4-page-interleaved-row-groups", BitmapType::LZ4, 4, 0, 72, InterleavePolicy::ALWAYS}};
    for (const auto& f : files) {
      BitmapInfo info;
      info.setType(f.type);
      if (f.separations > 0) {
        info.setWidth(96);
        info.setHeight(24);
        info.setSeparations(f.separations);
        info.setBitsPerSample(1);
        info.setResolution(72);
      } else {
        // Opaque data has no geometry to derive a size from, so the size is stated here.
        info.setSize(3000);
      }
      FileImage image = StoredFile(*storage, info, f.thumbnails, f.bandBytes, f.interleave);
      Write(directory, std::string(f.name), image);
      FileImage fixed = image;  // the same file with its checksums recomputed by the harness
      // OR keeps the format bits: 0x30 becomes 0x3f. Mutations that leave the flags alone then
      // have their checksums recomputed and get past the checksum tests.
      fixed.flags |= kestrin::fuzz::kFixHeaderChecksum | kestrin::fuzz::kFixStream |
                     kestrin::fuzz::kFixThumbnails | kestrin::fuzz::kFixBands;
      Write(directory, std::string(f.name) + "-fixed", fixed);
      // Copied from image and not from fixed: the stream repair would restate the stored size for
      // the shorter stream and hide the tear.
      FileImage cut = image;  // torn: the stream ends early
      cut.stream.resize(cut.stream.size() / 2);
      Write(directory, std::string(f.name) + "-torn", cut);
    }
    // These seeds carry only a name. Their flags are 0, so nothing is repaired, and the file built
    // from them is empty and parsed as RAW; the name parsers are what they exercise.
    const std::string names[] = {"-0000000005.qbm",
                                 "0000000001.qbm",
                                 "../0000000001.qbm",
                                 "/etc/passwd",
                                 "/././tmp/0000000001.qbm",
                                 "17.qbm",
                                 "LOCK",
                                 ".tmp-0000000001.qbm-3"};
    int i = 0;
    for (const std::string& name : names) {
      FileImage image;
      image.name = name;
      // Seeds are numbered, name-0 to name-7, because several of the names contain slashes and
      // could not serve as file names.
      Write(directory, "name-" + std::to_string(i++), image);
    }
  }
  std::filesystem::remove_all(pattern);
  return 0;
}
