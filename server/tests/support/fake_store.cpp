/*
 * Simulates bitmap storage and its file format in memory, with committed bitmaps in one map and
 * staged writes in another. FakeStorage opens a FakeStorageFile, which works on its own copy of a
 * version; FakeFormat reads and changes that copy, and only closeFile puts it back into the store.
 * Many operations log their call, then pass maybeFail, where a test can hold them or make them
 * throw, and only then touch data. The store's mutex is not recursive, so helpers that lock it
 * must be called without it held.
 */
#include "fake_store.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "interfaces/gcc_false_positive.h"

namespace quon_test {
namespace {

std::string flag(bool value) { return value ? "1" : "0"; }

}  // namespace

// Puts a committed bitmap straight into the store, with no log entry or gate, replacing one with
// the same id. The bytes count up from seed and wrap at 256: seed 250 and size 10 give 250 to 255,
// then 0 to 3.
void FakeStore::addStored(int bitmapId, int size, unsigned char seed, BitmapType type) {
  std::vector<unsigned char> data(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(seed + i);
  StoredBitmap bitmap;
  bitmap.info.setBitmapId(bitmapId);
  bitmap.info.setType(type);
  bitmap.info.setSize(size);
  bitmap.stream = encode(data.data(), size);
  bitmap.info.setSizeCompressed(static_cast<int>(bitmap.stream.size()));
  std::lock_guard<std::mutex> lock(mutex);
  bitmaps[bitmapId] = bitmap;
}

bool FakeStore::has(int bitmapId) {
  std::lock_guard<std::mutex> lock(mutex);
  return bitmaps.count(bitmapId) != 0;
}

// Returns a copy, and throws for an unknown id. It locks the store itself, so callers must not
// hold the mutex.
StoredBitmap FakeStore::stored(int bitmapId) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = bitmaps.find(bitmapId);
  if (found == bitmaps.end())
    throw std::runtime_error("no stored bitmap " + std::to_string(bitmapId));
  return found->second;
}

// An unknown id gets a new, otherwise default entry here, after which has() is true for it.
void FakeStore::setValid(int bitmapId, bool valid) {
  std::lock_guard<std::mutex> lock(mutex);
  bitmaps[bitmapId].valid = valid;
}

void FakeStore::remove(int bitmapId) {
  std::lock_guard<std::mutex> lock(mutex);
  bitmaps.erase(bitmapId);
}

// Makes the next calls of the operation throw, as many as given. With 2, two calls fail and the
// third goes through; a new count replaces what was left of the old one, and 0 cancels it.
void FakeStore::failOn(const std::string& operation, int times) {
  std::lock_guard<std::mutex> lock(mutex);
  failures_[operation] = times;
}

// The arrival is recorded before the wait, so waitEntered can see a call that is being held at a
// closed gate. The wait gives up the mutex, which lets other threads use the store and open the
// gate. After 30 seconds the call goes on even if the gate is still closed.
void FakeStore::maybeFail(const std::string& operation) {
  std::unique_lock<std::mutex> lock(mutex);
  entered_.insert(operation);
  gateChanged_.notify_all();
  gateChanged_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return closedGates_.count(operation) == 0; });
  // Looked up only after the gate, so a failure set while the call was held still applies to it.
  auto found = failures_.find(operation);
  if (found != failures_.end() && found->second > 0) {
    --found->second;
    throw std::runtime_error(operation + " failed");
  }
}

void FakeStore::closeGate(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mutex);
  closedGates_.insert(operation);
  // Forgets earlier arrivals, so that waitEntered waits for a call made after the gate was closed.
  entered_.erase(operation);
}

void FakeStore::openGate(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mutex);
  closedGates_.erase(operation);
  gateChanged_.notify_all();
}

// Returns at once if the operation was entered since its gate was last closed, or at any earlier
// time if it never was. False means nothing arrived within 10 seconds.
bool FakeStore::waitEntered(const std::string& operation) {
  std::unique_lock<std::mutex> lock(mutex);
  return gateChanged_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return entered_.count(operation) != 0; });
}

// Replaces only the staged stream, as a client writing to an acquired file would; the staged info
// and released flag stay as they are. The stream is properly encoded, so finishFileWrite accepts
// it.
void FakeStore::writeStaging(int bitmapId, const std::vector<unsigned char>& data) {
  std::lock_guard<std::mutex> lock(mutex);
  staging[bitmapId].version.stream = encode(data.data(), static_cast<int>(data.size()));
}

// XORs each byte with 0x5A and appends the four letters FAKE, so a stream is always 4 bytes longer
// than its data. The bytes 01 02 03 become 5B 58 59 followed by the trailer, 7 bytes in all.
std::vector<unsigned char> FakeStore::encode(const unsigned char* data, int size) {
  std::vector<unsigned char> stream(static_cast<std::size_t>(size) + 4);
  for (int i = 0; i < size; ++i) stream[i] = data[i] ^ 0x5A;
  std::memcpy(stream.data() + size, "FAKE", 4);
  return stream;
}

// The same XOR restores the data. The length is tested first because a stream under 4 bytes has no
// trailer to compare. Only the trailer is checked, so changed payload bytes pass unnoticed.
std::vector<unsigned char> FakeStore::decode(const std::vector<unsigned char>& stream) {
  if (stream.size() < 4 || std::memcmp(stream.data() + stream.size() - 4, "FAKE", 4) != 0) {
    throw std::runtime_error("fake stream is damaged");
  }
  std::vector<unsigned char> data(stream.size() - 4);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = stream[i] ^ 0x5A;
  return data;
}

// A writer continues the staged version if there is one, otherwise the committed one, or an empty
// one for a new id. A reader ignores staging and throws when nothing is committed.
FakeStorageFile::FakeStorageFile(std::shared_ptr<FakeStore> store, int bitmapId, bool writable)
    : store_(std::move(store)), bitmapId_(bitmapId), writable_(writable) {
  std::lock_guard<std::mutex> lock(store_->mutex);
  auto staged = store_->staging.find(bitmapId);
  if (writable && staged != store_->staging.end()) {
    staged_ = true;
    // Fixed at opening: a releaseFile that comes later does not turn this file into one that
    // commits.
    commits_ = staged->second.released;
    version = staged->second.version;
    return;
  }
  commits_ = writable;
  auto found = store_->bitmaps.find(bitmapId);
  if (found != store_->bitmaps.end()) {
    version = found->second;
  } else if (!writable) {
    throw std::runtime_error("fake/" + std::to_string(bitmapId) + ": no such bitmap");
  }
}

// A writer dropped without closeFile loses its changes, and the committed bitmap stays as it was.
// Its staging entry is discarded too if it had been released; an unreleased one is kept for the
// client still writing it.
FakeStorageFile::~FakeStorageFile() {
  if (closed_ || !writable_ || !commits_) return;
  std::lock_guard<std::mutex> lock(store_->mutex);
  if (staged_) store_->staging.erase(bitmapId_);
}

bool FakeStorageFile::closeFile() {
  store_->log.add("closeFile(" + std::to_string(bitmapId_) + ")");
  // An injected failure strikes before the file is marked closed, so closeFile can be tried again,
  // and dropping the file instead discards the write.
  store_->maybeFail("closeFile");
  if (closed_) return false;
  closed_ = true;
  if (!writable_) return true;
  std::lock_guard<std::mutex> lock(store_->mutex);
  // While the client has not released the staged file, the changes go back to staging and not to
  // the committed bitmaps. Only the version is assigned, so a release that happened meanwhile is
  // kept.
  if (!commits_) {
    store_->staging[bitmapId_].version = version;
    return true;
  }
  store_->bitmaps[bitmapId_] = version;
  if (staged_) store_->staging.erase(bitmapId_);
  return true;
}

bool FakeStorage::removeBitmap(int bitmapId) {
  store_->log.add("removeBitmap(" + std::to_string(bitmapId) + ")");
  store_->maybeFail("removeBitmap");
  std::lock_guard<std::mutex> lock(store_->mutex);
  return store_->bitmaps.erase(bitmapId) != 0;
}

// Ids that are not stored are skipped, and the result is true regardless. An injected failure
// comes before the first erase, so it leaves all the bitmaps in place.
bool FakeStorage::removeBitmaps(const std::vector<int>& bitmapIds) {
  std::string text = "removeBitmaps(";
  for (std::size_t i = 0; i < bitmapIds.size(); ++i) {
    QUON_GCC_FALSE_POSITIVE_BEGIN("-Wrestrict")
    text += (i ? "," : "") + std::to_string(bitmapIds[i]);
    QUON_GCC_FALSE_POSITIVE_END
  }
  store_->log.add(text + ")");
  store_->maybeFail("removeBitmaps");
  std::lock_guard<std::mutex> lock(store_->mutex);
  for (int id : bitmapIds) store_->bitmaps.erase(id);
  return true;
}

std::shared_ptr<IStorageFile> FakeStorage::openBitmapFile(int bitmapId, bool durable,
                                                          bool forWriting) {
  store_->log.add("openBitmapFile(" + std::to_string(bitmapId) + "," + flag(durable) + "," +
                  flag(forWriting) + ")");
  store_->maybeFail("openBitmapFile");
  return std::make_shared<FakeStorageFile>(store_, bitmapId, forWriting);
}

// For reading, this only forms a name such as "fake/7" and does not check that the bitmap exists.
// For writing, it stages a copy of the committed version, or an empty one, in place of any earlier
// staging for that id, and returns "fake/7.staging".
std::string FakeStorage::acquireFile(int bitmapId, bool forReading) {
  store_->log.add("acquireFile(" + std::to_string(bitmapId) + "," + flag(forReading) + ")");
  store_->maybeFail("acquireFile");
  std::lock_guard<std::mutex> lock(store_->mutex);
  if (forReading) return "fake/" + std::to_string(bitmapId);
  auto found = store_->bitmaps.find(bitmapId);
  StagedFile staged;
  if (found != store_->bitmaps.end()) staged.version = found->second;
  store_->staging[bitmapId] = staged;
  return "fake/" + std::to_string(bitmapId) + ".staging";
}

// Releasing a write only marks the staged version. It is committed when a file opened for writing
// after this is closed. The result is true even if nothing was staged.
bool FakeStorage::releaseFile(int bitmapId, bool forReading) {
  store_->log.add("releaseFile(" + std::to_string(bitmapId) + "," + flag(forReading) + ")");
  store_->maybeFail("releaseFile");
  std::lock_guard<std::mutex> lock(store_->mutex);
  auto staged = store_->staging.find(bitmapId);
  if (!forReading && staged != store_->staging.end()) staged->second.released = true;
  return true;
}

// stoi stops at the first character that is not a digit, so both "fake/12" and "fake/12.staging"
// give 12.
int FakeStorage::getBitmapIdFromFileName(const std::string& fileName) {
  store_->log.add("getBitmapIdFromFileName(" + fileName + ")");
  const std::string prefix = "fake/";
  if (fileName.rfind(prefix, 0) != 0) throw std::invalid_argument("not a fake file: " + fileName);
  return std::stoi(fileName.substr(prefix.size()));
}

BitmapType FakeStorage::getBitmapType(int bitmapId) {
  store_->log.add("getBitmapType(" + std::to_string(bitmapId) + ")");
  store_->maybeFail("getBitmapType");
  return store_->stored(bitmapId).info.getType();
}

bool FakeStorage::prepareBitmap(const BitmapInfo& info) {
  store_->log.add("prepareBitmap(" + std::to_string(info.getBitmapId()) + ")");
  store_->maybeFail("prepareBitmap");
  return true;
}

bool FakeStorage::addRecoveredFile(const std::string& fileName, int fileId) {
  store_->log.add("addRecoveredFile(" + fileName + "," + std::to_string(fileId) + ")");
  return true;
}

// Everything in info is overwritten except the RIP unit id, which stays the caller's; the id must
// be set beforehand because it selects the bitmap.
void FakeStorage::readBitmapInfo(BitmapInfo& info) {
  store_->log.add("readBitmapInfo(" + std::to_string(info.getBitmapId()) + ")");
  store_->maybeFail("readBitmapInfo");
  BitmapInfo stored = store_->stored(info.getBitmapId()).info;
  stored.setRipUnitId(info.getRipUnitId());
  info = stored;
}

void FakeStorage::describeFile(IStorageFile& file, BitmapInfo& info) {
  store_->log.add("describeFile(" + std::to_string(file.getBitmapId()) + ")");
  store_->maybeFail("describeFile");
  auto* fake = dynamic_cast<FakeStorageFile*>(&file);
  // The open file's own version is used, so changes not yet committed by closeFile are visible.
  // Other kinds of file fall back to the committed bitmap.
  BitmapInfo stored = fake ? fake->version.info : store_->stored(file.getBitmapId()).info;
  stored.setRipUnitId(info.getRipUnitId());
  info = stored;
}

// The value is a field of its own and is not worked out from the stored bitmaps.
int FakeStorage::getHighestTakenBitmapId() {
  std::lock_guard<std::mutex> lock(store_->mutex);
  return store_->highestTaken;
}

int FakeFormat::getBitmapOffset() {
  store_->log.add("getBitmapOffset()");
  return kOffset;
}

bool FakeFormat::supportsThumbnails() {
  store_->log.add("supportsThumbnails()");
  return thumbnails;
}

// Returns the current length of the list without adding to it: 0 for an empty list, 2 when it
// holds two records. storeThumbnail does the appending.
int FakeFormat::addThumbnail(BitmapInfo& info, std::vector<ThumbnailFileInfo>& list) {
  store_->log.add("addThumbnail(" + std::to_string(info.getBitmapId()) + ")");
  store_->maybeFail("addThumbnail");
  return static_cast<int>(list.size());
}

void FakeFormat::storeThumbnail(std::shared_ptr<IStorageFile> file, ThumbnailInfo thumbnail,
                                BitmapInfo& info, std::vector<ThumbnailFileInfo>& list) {
  store_->log.add("storeThumbnail(" + std::to_string(info.getBitmapId()) + "," +
                  std::to_string(thumbnail.getNumber()) + ")");
  store_->maybeFail("storeThumbnail");
  ThumbnailFileInfo record;
  record.setNumber(thumbnail.getNumber());
  record.setWidth(thumbnail.getWidth());
  record.setHeight(thumbnail.getHeight());
  record.setSize(static_cast<int>(thumbnail.getPixels().size()));
  list.push_back(record);
  // The whole list replaces the file's thumbnails, so the caller must pass one that holds the
  // earlier records too. Of the pixels only their number of bytes is kept.
  static_cast<FakeStorageFile&>(*file).version.thumbnails = list;
}

bool FakeFormat::completeInfo(BitmapInfo& info) {
  store_->log.add("completeInfo(" + std::to_string(info.getBitmapId()) + ")");
  if (info.hasGeometry()) info.setSize(static_cast<int>(info.geometrySize()));
  return true;
}

int FakeFormat::getBufferSize(const BitmapInfo& info) {
  store_->log.add("getBufferSize(" + std::to_string(info.getBitmapId()) + ")");
  return info.getSize() + kSlack;
}

void FakeFormat::afterFileWrite(std::shared_ptr<IStorageFile> file, BitmapInfo& info) {
  store_->log.add("afterFileWrite(" + std::to_string(info.getBitmapId()) + ")");
  store_->maybeFail("afterFileWrite");
  auto& fake = static_cast<FakeStorageFile&>(*file);
  info.setSizeCompressed(static_cast<int>(fake.version.stream.size()));
}

void FakeFormat::finishFileWrite(std::shared_ptr<IStorageFile> file, BitmapInfo& info) {
  store_->log.add("finishFileWrite(" + std::to_string(info.getBitmapId()) + ")");
  store_->maybeFail("finishFileWrite");
  auto& fake = static_cast<FakeStorageFile&>(*file);
  // Decoding comes first so that a damaged stream throws before the info and the valid flag are
  // changed. The decoded data itself is not needed.
  FakeStore::decode(fake.version.stream);  // a damaged client write is refused
  fake.version.info = info;
  fake.version.valid = true;
}

// Reads info.getSize() bytes from data. The compressed size must be set before info is copied into
// the version, or the stored info would carry the old value.
void FakeFormat::writeBitmap(std::shared_ptr<IStorageFile> file, BitmapInfo& info,
                             const void* data) {
  store_->log.add("writeBitmap(" + std::to_string(info.getBitmapId()) + ")");
  store_->maybeFail("writeBitmap");
  auto& fake = static_cast<FakeStorageFile&>(*file);
  fake.version.stream = FakeStore::encode(static_cast<const unsigned char*>(data), info.getSize());
  info.setSizeCompressed(static_cast<int>(fake.version.stream.size()));
  fake.version.info = info;
  fake.version.valid = true;
}

void FakeFormat::readFileInfo(std::shared_ptr<IStorageFile> file, BitmapInfo& info,
                              std::vector<ThumbnailFileInfo>& list) {
  store_->log.add("readFileInfo(" + std::to_string(info.getBitmapId()) + ")");
  store_->maybeFail("readFileInfo");
  list = static_cast<FakeStorageFile&>(*file).version.thumbnails;
}

void FakeFormat::readBitmap(std::shared_ptr<IStorageFile> file, const BitmapInfo& info,
                            void* data) {
  store_->log.add("readBitmap(" + std::to_string(info.getBitmapId()) + ")");
  store_->maybeFail("readBitmap");
  std::vector<unsigned char> bytes =
      FakeStore::decode(static_cast<FakeStorageFile&>(*file).version.stream);
  // The length comes from the stream and not from info, so the buffer must have room for the
  // stream's size less 4.
  std::memcpy(data, bytes.data(), bytes.size());
}

void FakeFormat::readCompressedBitmap(std::shared_ptr<IStorageFile> file, const BitmapInfo& info,
                                      void* data) {
  store_->log.add("readCompressedBitmap(" + std::to_string(info.getBitmapId()) + ")");
  store_->maybeFail("readCompressedBitmap");
  const auto& stream = static_cast<FakeStorageFile&>(*file).version.stream;
  // Copies the stream as stored, trailer included, so a bitmap of 100 bytes needs a buffer of 104.
  std::memcpy(data, stream.data(), stream.size());
}

// Reports just the flag copied when the file was opened or set by a write since; the stream is not
// decoded. A setValid after opening has no effect on this file.
bool FakeFormat::verifyFile(std::shared_ptr<IStorageFile> file, BitmapInfo& info) {
  store_->log.add("verifyFile(" + std::to_string(info.getBitmapId()) + ")");
  return static_cast<FakeStorageFile&>(*file).version.valid;
}

}  // namespace quon_test
