#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "call_log.h"
#include "format/i_bitmap_format.h"
#include "storage/i_bitmap_storage.h"

namespace quon_test {

using kestrin::dovrel::quon::IBitmapFormat;
using kestrin::dovrel::quon::IBitmapStorage;
using kestrin::dovrel::quon::IStorageFile;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::BitmapType;
using kestrin::iface::quoni::ThumbnailFileInfo;
using kestrin::iface::quoni::ThumbnailInfo;

// One bitmap as the fake store keeps it: its description, its stored stream and thumbnails.
struct StoredBitmap {
  BitmapInfo info;
  std::vector<unsigned char> stream;
  std::vector<ThumbnailFileInfo> thumbnails;
  bool valid = true;  // what verifyFile answers
};

// A file that a client is writing itself (acquireFile for writing): released once the client's
// access ended (releaseFile); from then on the file opened for writing commits it on closeFile.
struct StagedFile {
  StoredBitmap version;
  bool released = false;
};

// An in-memory store shared by FakeStorage, FakeStorageFile and FakeFormat. The fake format
// "compresses" by storing every byte XOR 0x5A followed by a 4-byte trailer, so the compressed
// stream differs from the data and has another size. Any operation can be made to throw or to
// wait at a gate, to test failures and the states seen during a transfer. Thread-safe.
class FakeStore {
 public:
  explicit FakeStore(CallLog& callLog) : log(callLog) {}

  CallLog& log;

  // A stored bitmap of `size` bytes whose byte i is (seed + i) & 0xFF.
  void addStored(int bitmapId, int size, unsigned char seed = 1,
                 BitmapType type = BitmapType::ZSTD);
  bool has(int bitmapId);
  StoredBitmap stored(int bitmapId);
  void setValid(int bitmapId, bool valid);
  void remove(int bitmapId);

  // The next calls of the operation throw std::runtime_error("<operation> failed").
  void failOn(const std::string& operation, int times = 1);
  // Throws when a failure is set for the operation.
  void maybeFail(const std::string& operation);

  // A call of the operation waits until open(); entered() tells it arrived.
  void closeGate(const std::string& operation);
  void openGate(const std::string& operation);
  bool waitEntered(const std::string& operation);

  // What a client writes itself into the file that acquireFile(id, false) handed out.
  void writeStaging(int bitmapId, const std::vector<unsigned char>& data);

  static std::vector<unsigned char> encode(const unsigned char* data, int size);
  static std::vector<unsigned char> decode(const std::vector<unsigned char>& stream);

  std::mutex mutex;
  std::map<int, StoredBitmap> bitmaps;  // guarded by mutex
  std::map<int, StagedFile> staging;    // files written by clients, guarded by mutex
  int highestTaken = 0;                 // what getHighestTakenBitmapId answers, guarded by mutex

 private:
  std::map<std::string, int> failures_;
  std::set<std::string> closedGates_;
  std::set<std::string> entered_;
  std::condition_variable gateChanged_;
};

// A storage file of the fake store. A writable file collects a new version that closeFile()
// commits; dropped without closeFile(), it is discarded.
class FakeStorageFile : public IStorageFile {
 public:
  FakeStorageFile(std::shared_ptr<FakeStore> store, int bitmapId, bool writable);
  // A writable file dropped without closeFile() leaves nothing behind.
  ~FakeStorageFile() override;
  bool closeFile() override;
  int getBitmapId() const override { return bitmapId_; }
  bool isWritable() const override { return writable_; }
  std::string getPath() const override { return "fake/" + std::to_string(bitmapId_); }
  std::int64_t getSize() override { return static_cast<std::int64_t>(version.stream.size()); }
  void readAt(std::int64_t, void*, std::size_t) override {}
  void writeAt(std::int64_t, const void*, std::size_t) override {}
  void truncate(std::int64_t) override {}

  StoredBitmap version;  // what a writer writes, or what a reader reads

 private:
  std::shared_ptr<FakeStore> store_;
  int bitmapId_;
  bool writable_;
  bool staged_ = false;
  bool commits_ = false;
  bool closed_ = false;
};

// A recording IBitmapStorage over the fake store.
class FakeStorage : public IBitmapStorage {
 public:
  explicit FakeStorage(std::shared_ptr<FakeStore> store) : store_(std::move(store)) {}
  bool removeBitmap(int bitmapId) override;
  bool removeBitmaps(const std::vector<int>& bitmapIds) override;
  std::shared_ptr<IStorageFile> openBitmapFile(int bitmapId, bool durable,
                                               bool forWriting) override;
  std::string acquireFile(int bitmapId, bool forReading) override;
  bool releaseFile(int bitmapId, bool forReading) override;
  int getBitmapIdFromFileName(const std::string& fileName) override;
  BitmapType getBitmapType(int bitmapId) override;
  bool prepareBitmap(const BitmapInfo& info) override;
  bool addRecoveredFile(const std::string& fileName, int fileId) override;
  void readBitmapInfo(BitmapInfo& info) override;
  // From the version the file was opened with.
  void describeFile(IStorageFile& file, BitmapInfo& info) override;
  // FakeStore::highestTaken; not logged.
  int getHighestTakenBitmapId() override;

 private:
  std::shared_ptr<FakeStore> store_;
};

// A recording IBitmapFormat over the fake store (one object serves every type).
class FakeFormat : public IBitmapFormat {
 public:
  explicit FakeFormat(std::shared_ptr<FakeStore> store) : store_(std::move(store)) {}
  static constexpr int kOffset = 4096;
  static constexpr int kSlack = 64;  // getBufferSize = size + kSlack

  int getBitmapOffset() override;
  bool supportsThumbnails() override;
  int addThumbnail(BitmapInfo& info, std::vector<ThumbnailFileInfo>& thumbnails) override;
  void storeThumbnail(std::shared_ptr<IStorageFile> file, ThumbnailInfo thumbnail, BitmapInfo& info,
                      std::vector<ThumbnailFileInfo>& thumbnails) override;
  bool completeInfo(BitmapInfo& info) override;
  int getBufferSize(const BitmapInfo& info) override;
  void afterFileWrite(std::shared_ptr<IStorageFile> file, BitmapInfo& info) override;
  void finishFileWrite(std::shared_ptr<IStorageFile> file, BitmapInfo& info) override;
  void writeBitmap(std::shared_ptr<IStorageFile> file, BitmapInfo& info, const void* data) override;
  void readFileInfo(std::shared_ptr<IStorageFile> file, BitmapInfo& info,
                    std::vector<ThumbnailFileInfo>& thumbnails) override;
  void readBitmap(std::shared_ptr<IStorageFile> file, const BitmapInfo& info, void* data) override;
  void readCompressedBitmap(std::shared_ptr<IStorageFile> file, const BitmapInfo& info,
                            void* data) override;
  bool verifyFile(std::shared_ptr<IStorageFile> file, BitmapInfo& info) override;

  bool thumbnails = true;  // what supportsThumbnails answers

 private:
  std::shared_ptr<FakeStore> store_;
};

}  // namespace quon_test
