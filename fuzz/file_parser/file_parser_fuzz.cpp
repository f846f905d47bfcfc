// Fuzz target of the bitmap file parser: arbitrary bytes become a real file of a real store (see
// fuzz_input.h for the mapping), which the storage and the format then describe, verify and,
// when it is sound, load into buffers sized from its description; the published stream decoder
// decodes the file and its stream alone. Also feeds the store's file name parsers with arbitrary
// names. Any crash, sanitizer report or broken invariant (a trap)
// is a finding.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "file_parser/fuzz_input.h"
#include "format/i_bitmap_format.h"
#include "format/stored_stream_decoder.h"
#include "storage/bitmap_file_name.h"
#include "storage/directory_bitmap_storage.h"

namespace {

using kestrin::dovrel::quon::BitmapFileName;
using kestrin::dovrel::quon::DirectoryBitmapStorage;
using kestrin::dovrel::quon::IBitmapFormat;
using kestrin::dovrel::quon::IStorageFile;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::BitmapType;
using kestrin::iface::quoni::ThumbnailFileInfo;

constexpr int kBitmapId = 1;
// The caller's bound on a buffer for one bitmap: the server lends shared memory of at most this
// order; a description that asks for more is refused before anything is allocated.
constexpr std::int64_t kMaxBuffer = std::int64_t{64} << 20;

#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (false)

// One store for the whole run, in a private temporary directory removed at exit.
class FuzzStore {
 public:
  FuzzStore() {
    char pattern[] = "/tmp/quon-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root_ = pattern;
    storage_ = DirectoryBitmapStorage::Open(root_ + "/store", {false});
  }
  ~FuzzStore() {
    storage_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FuzzStore(const FuzzStore&) = delete;
  FuzzStore& operator=(const FuzzStore&) = delete;

  DirectoryBitmapStorage& storage() { return *storage_; }

 private:
  std::string root_;
  std::shared_ptr<DirectoryBitmapStorage> storage_;
};

FuzzStore& Store() {
  static FuzzStore store;
  return store;
}

// A name the store accepts is the exact name of the id it parses to, bare or in the store.
void FuzzName(DirectoryBitmapStorage& storage, const std::string& name) {
  if (std::optional<int> id = kestrin::dovrel::quon::ParseBitmapFileName(name)) {
    FUZZ_CHECK(BitmapFileName(*id) == name);
  }
  try {
    const int id = storage.getBitmapIdFromFileName(name);
    const std::string bare = BitmapFileName(id);
    const bool inStore =
        name == bare || name == storage.getDirectory() + "/" + bare ||
        name == DirectoryBitmapStorage::ClientPath(storage.getDirectory() + "/" + bare);
    FUZZ_CHECK(inStore);
  } catch (const std::invalid_argument&) {
  }
}

std::shared_ptr<IBitmapFormat> ChooseFormat(int choice, const BitmapInfo& described) {
  const BitmapType type = choice == kestrin::fuzz::kFormatFromHeader
                              ? described.getType()
                              : static_cast<BitmapType>(choice);
  try {
    return IBitmapFormat::GetFormat(type);
  } catch (const std::invalid_argument&) {
    return nullptr;
  }
}

// A sound file loads into buffers sized from its description, or fails with an exception.
void Load(IBitmapFormat& format, DirectoryBitmapStorage& storage, const BitmapInfo& info) {
  const std::int64_t buffer = format.getBufferSize(info);
  FUZZ_CHECK(buffer >= info.getSize());
  if (buffer <= kMaxBuffer) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(buffer));
    try {
      format.readBitmap(storage.openBitmapFile(kBitmapId, true, false), info, data.data());
    } catch (const std::exception&) {
    }
  }
  if (info.getSizeCompressed() <= kMaxBuffer) {
    std::vector<std::uint8_t> stored(
        static_cast<std::size_t>(std::max(info.getSizeCompressed(), 0)));
    try {
      format.readCompressedBitmap(storage.openBitmapFile(kBitmapId, true, false), info,
                                  stored.data());
    } catch (const std::exception&) {
    }
  }
}

// The published decoder takes any file, whole or its stream alone, and hands out only pieces of
// the data its description states, or throws.
void Decode(kestrin::dovrel::quon::StoredStreamDecoder decoder, std::int64_t size) {
  std::uint8_t piece[4096];
  for (;;) {
    const kestrin::dovrel::quon::DecodedPiece decoded = decoder.next(piece, sizeof piece);
    if (decoded.length == 0) return;
    FUZZ_CHECK(decoded.length <= sizeof piece);
    FUZZ_CHECK(decoded.offset >= 0 && decoded.offset <= size - std::int64_t(decoded.length));
  }
}

void DecodeStream(DirectoryBitmapStorage& storage, const BitmapInfo& info) {
  if (info.getSize() > kMaxBuffer) return;
  try {
    auto file = storage.openBitmapFile(kBitmapId, true, false);
    kestrin::dovrel::quon::StorageFileStreamSource whole(*file, 0, file->getSize());
    auto decoder = kestrin::dovrel::quon::StoredStreamDecoder::OfBitmapFile(whole);
    const std::int64_t size = decoder.info().getSize();
    if (size <= kMaxBuffer) Decode(std::move(decoder), size);
  } catch (const std::exception&) {
  }
  try {
    auto file = storage.openBitmapFile(kBitmapId, true, false);
    const std::int64_t start = std::min<std::int64_t>(file->getSize(), 1 << 20);
    kestrin::dovrel::quon::StorageFileStreamSource stream(*file, start, file->getSize() - start);
    Decode(kestrin::dovrel::quon::StoredStreamDecoder(stream, info), info.getSize());
  } catch (const std::exception&) {
  }
}

void FuzzFile(DirectoryBitmapStorage& storage, kestrin::fuzz::FileImage image) {
  kestrin::fuzz::ApplyFixups(image);
  kestrin::fuzz::WriteFileImage(image, storage.getBitmapPath(kBitmapId));

  BitmapInfo info;
  info.setBitmapId(kBitmapId);
  storage.readBitmapInfo(info);
  std::shared_ptr<IBitmapFormat> format = ChooseFormat(kestrin::fuzz::FormatChoice(image), info);
  if (!format) return;
  info.setType(kestrin::fuzz::FormatChoice(image) == kestrin::fuzz::kFormatFromHeader
                   ? info.getType()
                   : static_cast<BitmapType>(kestrin::fuzz::FormatChoice(image)));

  BitmapInfo described = info;
  std::vector<ThumbnailFileInfo> thumbnails;
  bool readable = true;
  try {
    format->readFileInfo(storage.openBitmapFile(kBitmapId, true, false), described, thumbnails);
  } catch (const std::exception&) {
    readable = false;
  }
  FUZZ_CHECK(thumbnails.size() <= 60);
  DecodeStream(storage, described);

  bool sound = false;
  try {
    sound = format->verifyFile(storage.openBitmapFile(kBitmapId, true, false), info);
  } catch (const std::exception&) {
    sound = false;
  }
  if (!sound) return;
  // What verifyFile accepts, readFileInfo describes the same way.
  FUZZ_CHECK(readable);
  FUZZ_CHECK(described.getSize() == info.getSize());
  FUZZ_CHECK(described.getSizeCompressed() == info.getSizeCompressed());
  FUZZ_CHECK(described.getType() == info.getType());
  Load(*format, storage, info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DirectoryBitmapStorage& storage = Store().storage();
  kestrin::fuzz::FileImage image = kestrin::fuzz::ParseInput(data, size);
  FuzzName(storage, image.name);
  FuzzFile(storage, std::move(image));
  return 0;
}
