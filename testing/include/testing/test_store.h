#pragma once

#include <lz4frame.h>
#include <stdlib.h>
#include <zstd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "format/codec_params.h"
#include "format/i_bitmap_format.h"
#include "format/test_page.h"
#include "storage/directory_bitmap_storage.h"

namespace kestrin::dovrel::quon::testing {

// A store on a fresh temporary directory, removed at the end.
class TestStore {
 public:
  TestStore() {
    char pattern[] = "/tmp/quon-format-test-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    storage_ = DirectoryBitmapStorage::Open(directory_ + "/store", StorageOptions{false});
  }
  ~TestStore() {
    storage_.reset();
    std::filesystem::remove_all(directory_);
  }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  DirectoryBitmapStorage& storage() { return *storage_; }
  std::string path(int id) const { return storage_->getBitmapPath(id); }

 private:
  std::string directory_;
  std::shared_ptr<DirectoryBitmapStorage> storage_;
};

// A small rendered page and its description.
struct TestPage {
  iface::quoni::BitmapInfo info;
  std::vector<std::uint8_t> data;
};

inline TestPage MakePage(iface::quoni::BitmapType type, testpage::PageKind kind, int id,
                         int resolution = 40) {
  testpage::PageSpec pageSpec;
  pageSpec.kind = kind;
  pageSpec.resolution = resolution;
  pageSpec.type = type;
  TestPage page{testpage::A4PageInfo(pageSpec), {}};
  page.info.setBitmapId(id);
  page.data.resize(static_cast<std::size_t>(page.info.getSize()));
  testpage::RenderPage(pageSpec, page.data.data(), page.data.size());
  return page;
}

// Stores the page through the storage and the format, as the server's close of a write does.
inline iface::quoni::BitmapInfo StorePage(IBitmapStorage& storage, const TestPage& page) {
  auto format = IBitmapFormat::GetFormat(page.info.getType());
  auto file = storage.openBitmapFile(page.info.getBitmapId(), true, true);
  iface::quoni::BitmapInfo info = page.info;
  format->writeBitmap(file, info, page.data.data());
  file->closeFile();
  return info;
}

// The description as a new handle loads it: only the id set, then the storage fills it.
inline iface::quoni::BitmapInfo LoadInfo(IBitmapStorage& storage, int id) {
  iface::quoni::BitmapInfo info;
  info.setBitmapId(id);
  storage.readBitmapInfo(info);
  return info;
}

inline bool Verify(IBitmapStorage& storage, int id) {
  iface::quoni::BitmapInfo info = LoadInfo(storage, id);
  auto file = storage.openBitmapFile(id, true, false);
  bool sound = IBitmapFormat::GetFormat(storage.getBitmapType(id))->verifyFile(file, info);
  file->closeFile();
  return sound;
}

inline std::vector<std::uint8_t> ReadPage(IBitmapStorage& storage, int id) {
  iface::quoni::BitmapInfo info = LoadInfo(storage, id);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(info.getSize()));
  auto file = storage.openBitmapFile(id, true, false);
  IBitmapFormat::GetFormat(info.getType())->readBitmap(file, info, data.data());
  file->closeFile();
  return data;
}

// The stored stream of the data as a client makes it with the plain codec library.
inline std::vector<std::uint8_t> EncodeWithPlainLibrary(iface::quoni::BitmapType type,
                                                        const std::vector<std::uint8_t>& data) {
  if (type == iface::quoni::BitmapType::RAW) return data;
  if (type == iface::quoni::BitmapType::ZSTD) {
    std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), codec::kZstdLevel));
    return out;
  }
  std::vector<std::uint8_t> out(LZ4F_compressFrameBound(data.size(), nullptr));
  out.resize(LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), nullptr));
  return out;
}

}  // namespace kestrin::dovrel::quon::testing
