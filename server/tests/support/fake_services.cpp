/*
 * Provides in-memory doubles for the shared memory, named mutex, connector, administration server
 * and file manager, and writes the calls made on them to a CallLog. Handles from createHandle keep
 * their blocks themselves but do their accounting in the FakeSharedMemory they came from, under
 * its mutex. FakeTolmi is server and connection in one object: it stores the batches it receives
 * and answers remote calls from fields that a test sets beforehand. Receiving calls notify a
 * condition variable, so a test can wait up to 20 seconds for work done on another thread.
 */
#include "fake_services.h"
#include <stdexcept>

#include <chrono>
#include <cstdlib>

#include "interfaces/gcc_false_positive.h"
#include "tolmi/errors.h"

namespace quon_test {
namespace {

// A block of the fake shared memory, freed by release or with the handle.
class FakeHandle : public ISharedMemoryHandle {
 public:
  // The handle keeps a reference, so the memory must outlive its handles: the destructor still
  // updates its counters.
  explicit FakeHandle(FakeSharedMemory& memory) : memory_(memory) {}
  // Frees without logging, so the number of release() entries counts explicit releases only.
  ~FakeHandle() override { free(); }

  // Returns the offset of the new block, or -1 when size is below 1 or the capacity would be
  // exceeded. Offsets only grow and are not reused: on new memory, allocate(100) gives 0, and
  // allocate(200) on the same handle then gives 100 with 200 bytes in use.
  int allocate(int size) override {
    memory_.log().add("allocate(" + std::to_string(size) + ")");
    // The old block goes first, so it is lost even if the new size is refused. The call must stay
    // ahead of the lock because free() takes the same non-recursive mutex.
    free();
    std::lock_guard<std::mutex> lock(memory_.mutex);
    if (size < 1 || memory_.used + size > memory_.capacity) return -1;
    block_ = std::make_unique<unsigned char[]>(static_cast<std::size_t>(size));
    size_ = size;
    memory_.used += size;
    offset_ = memory_.nextOffset;
    memory_.nextOffset += size;
    memory_.blocks[offset_] = block_.get();
    return offset_;
  }
  void release() override {
    memory_.log().add("release()");
    free();
  }
  void* getAddress() override { return block_.get(); }

 private:
  // Does nothing without a block, so release() followed by destruction returns the bytes once. The
  // map entry is erased before the memory goes, under the lock that addressOf also takes.
  void free() {
    if (!block_) return;
    std::lock_guard<std::mutex> lock(memory_.mutex);
    memory_.used -= size_;
    memory_.blocks.erase(offset_);
    block_.reset();
    size_ = 0;
  }

  FakeSharedMemory& memory_;
  std::unique_ptr<unsigned char[]> block_;
  int size_ = 0;
  int offset_ = -1;
};

class FakeNamedMutex : public kestrin::dovrel::quon::IScopedNamedMutex {};

class FakeUnit : public kestrin::dovrel::quon::ILocalUnit {
 public:
  explicit FakeUnit(std::string id) : id_(std::move(id)) {}
  std::string getLocalRipUnitId() override { return id_; }

 private:
  std::string id_;
};

class FakeConnector : public kestrin::dovrel::quon::IConnector {
 public:
  explicit FakeConnector(std::string id) : id_(std::move(id)) {}
  std::shared_ptr<kestrin::dovrel::quon::ILocalUnit> getLocalUnit() override {
    return std::make_shared<FakeUnit>(id_);
  }

 private:
  std::string id_;
};

// Joins the bitmap ids with commas for the log, for example "7,8,9"; an empty list gives an empty
// text.
std::string ids(const std::vector<BitmapIdData>& list) {
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    QUON_GCC_FALSE_POSITIVE_BEGIN("-Wrestrict")
    text += (i ? "," : "") + std::to_string(list[i].getBitmapId());
    QUON_GCC_FALSE_POSITIVE_END
  }
  return text;
}

}  // namespace

void FakeSharedMemory::init() { log_.add("init()"); }
void FakeSharedMemory::term() { log_.add("term()"); }
std::shared_ptr<ISharedMemoryHandle> FakeSharedMemory::createHandle() {
  return std::make_shared<FakeHandle>(*this);
}
// Affects later allocations only: blocks already handed out stay, even if they exceed the new
// capacity.
void FakeSharedMemory::setCapacity(long long bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  capacity = bytes;
}
// Finds a block by its starting offset only. With a block of 200 bytes at 100, asking for 100
// gives its address and asking for 150 gives null.
unsigned char* FakeSharedMemory::addressOf(int offset) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = blocks.find(offset);
  return found == blocks.end() ? nullptr : found->second;
}

long long FakeSharedMemory::inUse() {
  std::lock_guard<std::mutex> lock(mutex);
  return used;
}

std::shared_ptr<kestrin::dovrel::quon::IScopedNamedMutex> MakeFakeNamedMutex(CallLog& log,
                                                                             const char* name) {
  log.add(std::string("CreateScopedNamedMutex(") + name + ")");
  return std::make_shared<FakeNamedMutex>();
}

std::shared_ptr<kestrin::dovrel::quon::IConnector> MakeFakeConnector(std::string ripUnitId) {
  return std::make_shared<FakeConnector>(std::move(ripUnitId));
}

// Needs the fake to be owned by a shared_ptr, since shared_from_this throws otherwise. The client
// is held weakly, so the fake does not keep it alive, and client() returns null once its owner has
// dropped it.
std::shared_ptr<ITolmiConnection> FakeTolmi::registerClient(const std::string& ripUnitId,
                                                            std::shared_ptr<ITolmiClient> client) {
  log_.add("registerClient(" + ripUnitId + ")");
  std::lock_guard<std::mutex> lock(mutex);
  client_ = client;
  return shared_from_this();
}

// Logged before the possible throw, so a failed disconnect is counted too. The client stays
// registered either way.
void FakeTolmi::disconnect() {
  log_.add("disconnect()");
  std::lock_guard<std::mutex> lock(mutex);
  if (failDisconnect) throw std::runtime_error("disconnect failed");
}

bool FakeTolmi::bitmapCreated(int bitmapId, const std::string& ripUnitId) {
  log_.add("bitmapCreated(" + std::to_string(bitmapId) + "," + ripUnitId + ")");
  return true;
}

bool FakeTolmi::sendBitmapList(const std::vector<BitmapIdData>& list, bool last) {
  log_.add("sendBitmapList(" + std::to_string(list.size()) + "," + (last ? "1" : "0") + ")");
  std::lock_guard<std::mutex> lock(mutex);
  lists_.emplace_back(list, last);
  changed_.notify_all();
  return true;
}

bool FakeTolmi::sendDecrements(const std::vector<BitmapIdData>& list) {
  log_.add("sendDecrements(" + ids(list) + ")");
  std::lock_guard<std::mutex> lock(mutex);
  decrements_.push_back(list);
  changed_.notify_all();
  return true;
}

BitmapInfo FakeTolmi::attachRemote(int bitmapId, const std::string& ripUnitId) {
  log_.add("attachRemote(" + std::to_string(bitmapId) + "," + ripUnitId + ")");
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex);
    hook = onAttachRemote;
    if (unknownRemoteBitmap) throw kestrin::iface::tolmi::NoSuchBitmap("no such bitmap");
  }
  // The hook runs on a copy and without the lock, so it may call other methods of this fake, which
  // lock the same mutex. It may also change remoteInfo, because that is read only afterwards. With
  // unknownRemoteBitmap set, the exception comes first and the hook does not run.
  if (hook) hook();
  std::lock_guard<std::mutex> lock(mutex);
  BitmapInfo info = remoteInfo;
  info.setBitmapId(bitmapId);
  info.setRipUnitId(ripUnitId);
  return info;
}

FileInfo FakeTolmi::openRemote(int bitmapId, const std::string& ripUnitId, OpenMode mode) {
  log_.add("openRemote(" + std::to_string(bitmapId) + "," + ripUnitId + "," +
           kestrin::iface::quoni::ToString(mode) + ")");
  std::lock_guard<std::mutex> lock(mutex);
  return remoteFile;
}

bool FakeTolmi::closeRemote(int bitmapId, const std::string& ripUnitId) {
  log_.add("closeRemote(" + std::to_string(bitmapId) + "," + ripUnitId + ")");
  return true;
}

bool FakeTolmi::releaseRemote(int bitmapId, const std::string& ripUnitId) {
  log_.add("releaseRemote(" + std::to_string(bitmapId) + "," + ripUnitId + ")");
  return true;
}

std::string FakeTolmi::getRemoteRoot(const std::string& ripUnitId) {
  log_.add("getRemoteRoot(" + ripUnitId + ")");
  std::lock_guard<std::mutex> lock(mutex);
  return root;
}

std::shared_ptr<ITolmiClient> FakeTolmi::client() {
  std::lock_guard<std::mutex> lock(mutex);
  return client_.lock();
}

std::vector<std::pair<std::vector<BitmapIdData>, bool>> FakeTolmi::bitmapLists() {
  std::lock_guard<std::mutex> lock(mutex);
  return lists_;
}

std::vector<std::vector<BitmapIdData>> FakeTolmi::decrements() {
  std::lock_guard<std::mutex> lock(mutex);
  return decrements_;
}

// Looks at the newest batch only, so it returns at once if that one was already marked last. False
// means the time ran out.
bool FakeTolmi::waitForLastBitmapList() {
  std::unique_lock<std::mutex> lock(mutex);
  return changed_.wait_for(lock, std::chrono::seconds(20),
                           [&] { return !lists_.empty() && lists_.back().second; });
}

// Counts records, not batches: a batch of 2 and a batch of 3 together satisfy a wait for 5.
bool FakeTolmi::waitForDecrements(std::size_t records) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
    std::size_t total = 0;
    for (const auto& batch : decrements_) total += batch.size();
    return total >= records;
  });
}

// A later listener replaces the earlier one, and it is held weakly. Hence waitForListener succeeds
// only while the owner still keeps the listener alive.
void FakeFileManager::addRecoveryListener(std::shared_ptr<IFileRecoveryListener> listener) {
  log_.add("addRecoveryListener()");
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = listener;
  changed_.notify_all();
}

std::shared_ptr<IFileRecoveryListener> FakeFileManager::listener() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listener_.lock();
}

bool FakeFileManager::waitForListener() {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !listener_.expired(); });
}

}  // namespace quon_test
