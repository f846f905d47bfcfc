#include "stress/stress_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/page_content.h"
#include "support/stream_codec.h"
#include "tolmi/embedded_admin_server.h"
#include "tolmi/errors.h"

namespace kestrin::reliability {

using iface::quoni::BitmapData;
using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;
using iface::quoni::FileInfo;
using iface::quoni::IBitmap;
using iface::quoni::OpenMode;
using iface::tolmi::EmbeddedAdminServer;

namespace {

constexpr std::size_t kKeptViolations = 20;
constexpr std::size_t kMaxPending = 32;
constexpr std::size_t kMaxPersistentNew = 24;
constexpr const char* kRemoteUnit = "rel-remote";
constexpr BitmapType kTypes[] = {BitmapType::ZSTD, BitmapType::LZ4, BitmapType::RAW};
constexpr int kSizes[] = {24 * 1024, 72 * 1024, 136 * 1024};

void FetchMax(std::atomic<std::uint32_t>& value, std::uint32_t candidate) {
  std::uint32_t current = value.load();
  while (current < candidate && !value.compare_exchange_weak(current, candidate)) {
  }
}

std::string Name(const BitmapModel& model) { return "bitmap " + std::to_string(model.id); }

// An open file descriptor, closed at the end of the scope.
class FileDescriptor {
 public:
  FileDescriptor(const std::string& path, int flags)
      : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  ~FileDescriptor() { ::close(fd_); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::vector<std::uint8_t> ReadExactly(int fd, std::int64_t offset, std::size_t length,
                                      const std::string& path) {
  std::vector<std::uint8_t> bytes(length);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, bytes.data() + done, length - done, offset + done);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "pread " + path);
    if (n == 0) throw std::runtime_error(path + " ends before its stored stream does");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

void WriteExactly(int fd, std::int64_t offset, const std::vector<std::uint8_t>& bytes,
                  const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + done);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "pwrite " + path);
    done += static_cast<std::size_t>(n);
  }
}

// Another unit's bitmap manager as the administration server sees it: it owns no bitmaps.
class EmptyUnit final : public iface::tolmi::ITolmiClient {
 public:
  EmptyUnit() = default;
  EmptyUnit(const EmptyUnit&) = delete;
  EmptyUnit& operator=(const EmptyUnit&) = delete;
  void setBitmapPersistency(int, const std::string&) override {}
  void setBitmapListPersistency(const std::vector<iface::tolmi::BitmapIdData>&) override {}
  void clearBitmapPersistency(int, const std::string&) override {}
  void clearBitmapListPersistency(const std::vector<iface::tolmi::BitmapIdData>&) override {}
  BitmapInfo attachBitmap(int bitmapId, const std::string&) override {
    throw iface::tolmi::NoSuchBitmap("unit " + std::string(kRemoteUnit) + " has no bitmap " +
                                     std::to_string(bitmapId));
  }
  FileInfo openBitmap(int bitmapId, const std::string&, OpenMode) override {
    throw iface::tolmi::NoSuchBitmap("unit " + std::string(kRemoteUnit) + " has no bitmap " +
                                     std::to_string(bitmapId));
  }
  void closeBitmap(int, const std::string&) override {}
  void releaseBitmap(int, const std::string&) override {}
};

}  // namespace

struct StressRun::Client {
  std::size_t worker = 0;
  std::mt19937_64 random;
  std::map<int, std::shared_ptr<IBitmap>> held;  // handles this client keeps between steps
};

StressRun::StressRun(LiveServer& server, StressOptions options)
    : server_(server),
      options_(options),
      ripUnitId_(server.quon().getRipUnitId()),
      watchdog_(std::chrono::seconds(90)) {}

StressRun::~StressRun() = default;

void StressRun::count(const char* kind, std::uint64_t calls) {
  operations_.fetch_add(calls, std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(mutex_);
  kinds_[kind] += calls;
}

void StressRun::note(const char* outcome) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++kinds_[outcome];
}

void StressRun::violation(const std::string& what) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++violationCount_;
  if (violations_.size() < kKeptViolations) violations_.push_back(what);
}

bool StressRun::finished() {
  if (stop_.load()) return true;
  if (std::chrono::steady_clock::now() - start_ < options_.duration) return false;
  if (operations_.load() < options_.minimumOperations) return false;
  stop_.store(true);
  faultWake_.notify_all();
  return true;
}

void StressRun::setUp() {
  for (int i = 0; i < options_.sharedBitmaps; ++i) {
    auto model = std::make_shared<BitmapModel>();
    model->type = kTypes[i % 3];
    model->size = kSizes[(i / 3) % 3];
    BitmapInfo info;
    info.setType(model->type);
    info.setSize(model->size);
    std::string unit;
    std::shared_ptr<IBitmap> handle = server_.quon().createBitmap(info, model->id, unit);
    BitmapData data = handle->open(OpenMode::WRITE);
    FillPage(server_.address(data), static_cast<std::size_t>(model->size), model->id, 1);
    handle->close();
    EmbeddedAdminServer::Instance()->persist(ripUnitId_, {model->id});
    shared_.push_back(model);
  }
}

StressReport StressRun::run() {
  setUp();
  start_ = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> threads;
  for (int i = 0; i < options_.clientThreads; ++i) {
    auto client = std::make_unique<Client>();
    client->worker = watchdog_.track("client " + std::to_string(i));
    client->random.seed(options_.seed * 1000 + static_cast<std::uint64_t>(i));
    clients.push_back(std::move(client));
  }
  const std::size_t administration = watchdog_.track("administration");
  const std::size_t remote = watchdog_.track("remote unit");
  for (auto& client : clients) threads.emplace_back([this, &client] { clientLoop(*client); });
  threads.emplace_back([this, administration] { administrationLoop(administration); });
  threads.emplace_back([this, remote] { remoteLoop(remote); });
  if (faulty()) {
    const std::size_t faults = watchdog_.track("full disk");
    threads.emplace_back([this, faults] { faultLoop(faults); });
  }
  for (std::thread& thread : threads) thread.join();
  persistPending();

  StressReport report;
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  report.operations = operations_.load();
  std::lock_guard<std::mutex> guard(mutex_);
  report.kinds = kinds_;
  report.violationCount = violationCount_;
  report.violations = violations_;
  return report;
}

std::map<int, std::uint32_t> StressRun::persistentBitmaps() const {
  std::map<int, std::uint32_t> result;
  for (const auto& model : shared_) result[model->id] = model->committed.load();
  for (const auto& [id, model] : persistentNew_) result[id] = model->committed.load();
  return result;
}

// --- clients

void StressRun::clientLoop(Client& client) {
  while (!finished()) {
    try {
      clientStep(client);
    } catch (const std::exception& e) {
      violation(std::string("client: ") + e.what());
    }
    watchdog_.beat(client.worker);
  }
  count("release", client.held.size());
  client.held.clear();
  watchdog_.done(client.worker);
}

void StressRun::clientStep(Client& client) {
  std::mt19937_64& random = client.random;
  const unsigned choice = static_cast<unsigned>(random() % 100);
  if (choice < 8) {
    create(client);
    return;
  }
  if (choice >= 95) {
    readNew(client);
    return;
  }
  BitmapModel& model = *shared_[random() % shared_.size()];
  auto found = client.held.find(model.id);
  if (choice < 16) {  // release
    if (found != client.held.end()) {
      client.held.erase(found);
      count("release");
    }
    return;
  }
  std::shared_ptr<IBitmap> handle = found != client.held.end() ? found->second : attach(model.id);
  if (!handle) return;
  if (choice < 36) {
    read(model, *handle, false);
  } else if (choice < 48) {
    read(model, *handle, true);
  } else if (choice < 60) {
    update(model, *handle);
  } else if (choice < 72) {
    readFile(model, *handle);
  } else if (choice < 80) {
    updateFile(model, *handle);
  } else {
    describe(model, *handle);
  }
  if (found == client.held.end() && random() % 2 == 0) {
    client.held[model.id] = std::move(handle);  // kept for later steps
  } else if (found == client.held.end()) {
    handle.reset();
    count("release");
  }
}

std::shared_ptr<IBitmap> StressRun::attach(int bitmapId) {
  // Both spellings of this unit take the local path.
  const std::string unit = bitmapId % 2 == 0 ? std::string() : ripUnitId_;
  std::shared_ptr<IBitmap> handle = server_.quon().attach(bitmapId, unit);
  count("attach");
  if (!handle) violation("attach of bitmap " + std::to_string(bitmapId) + " gave no handle");
  return handle;
}

void StressRun::checkGeneration(const BitmapModel& model, std::optional<std::uint32_t> generation,
                                std::uint32_t committedBefore, const char* what) {
  if (!generation) {
    violation(std::string(what) + " of " + Name(model) + " is not a complete page of it");
    return;
  }
  const std::uint32_t issued = model.issued.load();
  if (*generation < committedBefore || *generation > issued) {
    violation(std::string(what) + " of " + Name(model) + " holds generation " +
              std::to_string(*generation) + "; generation " + std::to_string(committedBefore) +
              " was stored before the open and " + std::to_string(issued) + " is the newest begun");
  }
}

void StressRun::read(const BitmapModel& model, IBitmap& handle, bool compressed) {
  const std::uint32_t committedBefore = model.committed.load();
  BitmapData data = handle.open(compressed ? OpenMode::READ_COMPRESSED : OpenMode::READ);
  try {
    const std::uint8_t* bytes = server_.address(data);
    std::optional<std::uint32_t> generation;
    if (compressed) {
      std::vector<std::uint8_t> page =
          DecodeStream(model.type, bytes, static_cast<std::size_t>(data.getSize()),
                       static_cast<std::size_t>(model.size));
      generation = PageGeneration(page.data(), page.size(), model.id);
    } else if (data.getSize() != model.size) {
      violation("read of " + Name(model) + " lent " + std::to_string(data.getSize()) +
                " bytes, expected " + std::to_string(model.size));
    } else {
      generation = PageGeneration(bytes, static_cast<std::size_t>(data.getSize()), model.id);
    }
    // While readers hold it nobody stores the bitmap, so what they see is the newest store;
    // only a store that failed on a full disk leaves a newer generation begun.
    const std::uint32_t floor = faulty() ? committedBefore : model.issued.load();
    checkGeneration(model, generation, floor, compressed ? "compressed read" : "read");
  } catch (const std::exception& e) {
    violation("read of " + Name(model) + ": " + e.what());
  }
  handle.close();
  count(compressed ? "open READ_COMPRESSED" : "open READ");
  count("close");
}

void StressRun::update(BitmapModel& model, IBitmap& handle) {
  const std::uint32_t committedBefore = model.committed.load();
  BitmapData data = handle.open(OpenMode::UPDATE);
  count("open UPDATE");
  // The updater holds the bitmap alone: it sees exactly the newest store (unless stores may
  // fail, which leave generations begun but never stored).
  const std::uint32_t floor = faulty() ? committedBefore : model.issued.load();
  std::uint8_t* bytes = server_.address(data);
  checkGeneration(model, PageGeneration(bytes, static_cast<std::size_t>(model.size), model.id),
                  floor, "update's load");
  const std::uint32_t generation = model.issued.fetch_add(1) + 1;
  FillPage(bytes, static_cast<std::size_t>(model.size), model.id, generation);
  if (closeStore(handle)) FetchMax(model.committed, generation);
}

bool StressRun::closeStore(IBitmap& handle) {
  count("close");
  if (!faulty()) {
    handle.close();
    return true;
  }
  try {
    handle.close();
    return true;
  } catch (const std::exception& e) {
    note("store failed on a full disk");
    return false;
  }
}

void StressRun::checkFile(const BitmapModel& model, const FileInfo& file, bool exact,
                          std::uint32_t committedBefore, const char* what) {
  const std::string path = file.getFileName();
  FileDescriptor fd(path, O_RDONLY);
  std::vector<std::uint8_t> stream = ReadExactly(
      fd.get(), file.getBitmapOffset(), static_cast<std::size_t>(file.getBitmapSize()), path);
  std::vector<std::uint8_t> page =
      DecodeStream(model.type, stream.data(), stream.size(), static_cast<std::size_t>(model.size));
  const std::uint32_t floor = exact ? model.issued.load() : committedBefore;
  checkGeneration(model, PageGeneration(page.data(), page.size(), model.id), floor, what);
}

void StressRun::readFile(const BitmapModel& model, IBitmap& handle) {
  const std::uint32_t committedBefore = model.committed.load();
  FileInfo file = handle.openFile(OpenMode::READ);
  try {
    checkFile(model, file, !faulty(), committedBefore, "file read");
  } catch (const std::exception& e) {
    violation("file read of " + Name(model) + ": " + e.what());
  }
  handle.close();
  count("openFile READ");
  count("close");
}

void StressRun::updateFile(BitmapModel& model, IBitmap& handle) {
  const std::uint32_t committedBefore = model.committed.load();
  FileInfo file = handle.openFile(OpenMode::UPDATE);
  count("openFile UPDATE");
  const std::uint32_t generation = model.issued.load() + 1;
  try {
    checkFile(model, file, !faulty(), committedBefore, "file update's copy");
    model.issued.store(generation);
    std::vector<std::uint8_t> page =
        MakePage(static_cast<std::size_t>(model.size), model.id, generation);
    std::vector<std::uint8_t> stream = EncodeStream(model.type, page.data(), page.size());
    const std::string path = file.getFileName();
    FileDescriptor fd(path, O_WRONLY);
    if (::ftruncate(fd.get(), file.getBitmapOffset()) != 0) {
      throw std::system_error(errno, std::generic_category(), "ftruncate " + path);
    }
    WriteExactly(fd.get(), file.getBitmapOffset(), stream, path);
  } catch (const std::exception& e) {
    violation("file update of " + Name(model) + ": " + e.what());
  }
  if (closeStore(handle) && model.issued.load() == generation) {
    FetchMax(model.committed, generation);
  }
}

void StressRun::describe(const BitmapModel& model, IBitmap& handle) {
  BitmapInfo info = handle.getInfo();
  BitmapInfo compressed = handle.getCompressedInfo();
  handle.available();  // false while another client updates it: not checked
  count("getInfo");
  count("getCompressedInfo");
  count("available");
  if (info.getBitmapId() != model.id || info.getSize() != model.size ||
      info.getType() != model.type || compressed.getSizeCompressed() <= 0) {
    violation("description of " + Name(model) + " does not match it: id " +
              std::to_string(info.getBitmapId()) + ", size " + std::to_string(info.getSize()) +
              ", compressed size " + std::to_string(compressed.getSizeCompressed()));
  }
}

void StressRun::create(Client& client) {
  auto model = std::make_shared<BitmapModel>();
  model->type = kTypes[client.random() % 3];
  model->size = kSizes[client.random() % 3];
  BitmapInfo info;
  info.setType(model->type);
  info.setSize(model->size);
  std::string unit;
  std::shared_ptr<IBitmap> handle = server_.quon().createBitmap(info, model->id, unit);
  count("createBitmap");
  if (unit != ripUnitId_) violation("createBitmap named the unit '" + unit + "'");
  if (!storeNew(client, *model, *handle)) {
    handle.reset();  // never stored: the release deletes it
    count("release");
    return;
  }
  if (handle->getCompressedInfo().getSizeCompressed() <= 0) {
    violation(Name(*model) + " has no compressed size after its first store");
  }
  count("getCompressedInfo");
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (pending_.size() < kMaxPending && client.random() % 2 == 0) {
      pending_.push_back({model, std::move(handle)});
      return;
    }
  }
  handle.reset();  // not persistent: the release deletes it
  count("release");
}

// Reads a new bitmap that the administration made persistent, and may be clearing right now:
// the attach finds it or not, and what it finds reads back as it was stored.
void StressRun::readNew(Client& client) {
  std::shared_ptr<BitmapModel> model;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (shareable_.empty()) return;
    auto chosen = shareable_.begin();
    std::advance(chosen, static_cast<long>(client.random() % shareable_.size()));
    model = chosen->second;
  }
  std::shared_ptr<IBitmap> handle = server_.quon().attach(model->id, "");
  count("attach");
  if (!handle) {
    note("attach of a cleared bitmap");
    return;
  }
  if (client.random() % 2 == 0) {
    read(*model, *handle, client.random() % 2 == 0);
  } else {
    readFile(*model, *handle);
  }
  handle.reset();
  count("release");
}

// Stores the first content of a new bitmap, through shared memory or as a file with thumbnails;
// false when the store failed on a full disk (the handle is then closed, and new again).
bool StressRun::storeNew(Client& client, BitmapModel& model, IBitmap& handle) {
  if (client.random() % 2 == 0) {
    BitmapData data = handle.open(OpenMode::WRITE);
    count("open WRITE");
    FillPage(server_.address(data), static_cast<std::size_t>(model.size), model.id, 1);
    return closeStore(handle);
  }
  FileInfo file = handle.openFile(OpenMode::WRITE);
  count("openFile WRITE");
  std::vector<std::uint8_t> page = MakePage(static_cast<std::size_t>(model.size), model.id, 1);
  std::vector<std::uint8_t> stream = EncodeStream(model.type, page.data(), page.size());
  {
    FileDescriptor fd(file.getFileName(), O_WRONLY);
    WriteExactly(fd.get(), file.getBitmapOffset(), stream, file.getFileName());
  }
  const int thumbnails = 1 + static_cast<int>(client.random() % 2);
  try {
    for (int i = 0; i < thumbnails; ++i) {
      iface::quoni::ThumbnailInfo thumbnail;
      thumbnail.setNumber(handle.createThumbnail());
      count("createThumbnail");
      thumbnail.setWidth(16);
      thumbnail.setHeight(8);
      thumbnail.setPixels(MakePage(16 * 8, model.id, 100 + static_cast<std::uint32_t>(i)));
      handle.closeThumbnail(thumbnail);
      count("closeThumbnail");
    }
  } catch (const std::exception& e) {
    if (!faulty()) throw;
    note("thumbnail failed on a full disk");
    closeStore(handle);  // the file write ends either way
    return false;
  }
  if (!closeStore(handle)) return false;
  FileInfo stored = handle.openFile(OpenMode::READ);
  count("openFile READ");
  if (stored.getThumbnails().size() != static_cast<std::size_t>(thumbnails)) {
    violation(Name(model) + " lists " + std::to_string(stored.getThumbnails().size()) +
              " thumbnails after " + std::to_string(thumbnails) + " were stored");
  }
  try {
    checkFile(model, stored, true, 1, "new file");
  } catch (const std::exception& e) {
    violation("new file of " + Name(model) + ": " + e.what());
  }
  handle.close();
  count("close");
  return true;
}

// --- administration

void StressRun::administrationLoop(std::size_t worker) {
  std::mt19937_64 random(options_.seed * 7777);
  while (!finished()) {
    try {
      administrationStep(random);
    } catch (const std::exception& e) {
      violation(std::string("administration: ") + e.what());
    }
    watchdog_.beat(worker);
  }
  watchdog_.done(worker);
}

// New bitmaps still waiting once every thread has ended are made persistent, so that the end
// state is known.
void StressRun::persistPending() {
  std::deque<Created> pending;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    pending.swap(pending_);
  }
  for (Created& next : pending) {
    EmbeddedAdminServer::Instance()->persist(ripUnitId_, {next.model->id});
    count("setBitmapListPersistency");
    persistentNew_[next.model->id] = next.model;
    next.handle.reset();
    count("release");
  }
}

void StressRun::administrationStep(std::mt19937_64& random) {
  Created next;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!pending_.empty()) {
      next = std::move(pending_.front());
      pending_.pop_front();
    }
  }
  if (next.model) {
    const int id = next.model->id;
    if (random() % 2 == 0) {
      EmbeddedAdminServer::Instance()->persist(ripUnitId_, {id});
      count("setBitmapListPersistency");
    } else {
      server_.admin().setBitmapPersistency(id, ripUnitId_);
      count("setBitmapPersistency");
    }
    std::optional<dovrel::quon::BitmapEntry> entry = server_.admin().findEntry(id);
    if (!entry || !entry->persistent)
      violation("bitmap " + std::to_string(id) + " is not persistent");
    persistentNew_[id] = next.model;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      shareable_[id] = next.model;
    }
    next.handle.reset();  // persistent: the release keeps it
    count("release");
  }
  if (persistentNew_.size() > kMaxPersistentNew || (!persistentNew_.empty() && random() % 4 == 0)) {
    retireOne(random);
  } else if (!next.model) {
    std::this_thread::yield();
  }
}

// Checks one persistent new bitmap and clears its persistency, with or without a live handle.
void StressRun::retireOne(std::mt19937_64& random) {
  auto chosen = persistentNew_.begin();
  std::advance(chosen, static_cast<long>(random() % persistentNew_.size()));
  std::shared_ptr<BitmapModel> model = chosen->second;
  persistentNew_.erase(chosen);
  const int id = model->id;
  std::shared_ptr<IBitmap> handle = attach(id);
  if (handle) read(*model, *handle, random() % 2 == 0);
  const bool whileAttached = random() % 2 == 0;
  if (!whileAttached) {
    handle.reset();
    count("release");
  }
  if (random() % 2 == 0) {
    EmbeddedAdminServer::Instance()->clear(ripUnitId_, {id});
    count("clearBitmapListPersistency");
  } else {
    server_.admin().clearBitmapPersistency(id, ripUnitId_);
    count("clearBitmapPersistency");
  }
  std::optional<dovrel::quon::BitmapEntry> entry = server_.admin().findEntry(id);
  if (whileAttached) {
    // The entry stays, not persistent, until its handle goes.
    if (!entry || entry->persistent)
      violation("bitmap " + std::to_string(id) + " lost its entry while attached");
    handle.reset();
    count("release");
    entry = server_.admin().findEntry(id);
  }
  {
    // Clients may attach it until now: some of them race with the clear.
    std::lock_guard<std::mutex> guard(mutex_);
    shareable_.erase(id);
  }
  removed_.insert(id);
}

// --- the disk

// The disk is full for bursts of up to 5 ms, then has room for up to 20 ms.
void StressRun::faultLoop(std::size_t worker) {
  std::mt19937_64 random(options_.seed * 4242);
  while (!finished()) {
    const bool full = random() % 4 == 0;
    options_.faults->inject(full ? StorageFault::NO_SPACE : StorageFault::NONE);
    const auto pause = std::chrono::microseconds(random() % (full ? 5000 : 20000));
    std::unique_lock<std::mutex> lock(mutex_);
    faultWake_.wait_for(lock, pause, [this] { return stop_.load(); });
    lock.unlock();
    watchdog_.beat(worker);
  }
  options_.faults->inject(StorageFault::NONE);
  watchdog_.done(worker);
}

// --- another unit

void StressRun::remoteLoop(std::size_t worker) {
  std::mt19937_64 random(options_.seed * 31337);
  auto unit = std::make_shared<EmptyUnit>();
  std::shared_ptr<iface::tolmi::ITolmiConnection> connection =
      EmbeddedAdminServer::Instance()->registerClient(kRemoteUnit, unit);
  while (!finished()) {
    BitmapModel& model = *shared_[random() % shared_.size()];
    try {
      const std::uint32_t committedBefore = model.committed.load();
      BitmapInfo info = connection->attachRemote(model.id, ripUnitId_);
      count("attachBitmap");
      if (info.getBitmapId() != model.id || info.getSize() != model.size) {
        violation("remote attach of " + Name(model) + " described bitmap " +
                  std::to_string(info.getBitmapId()) + " of " + std::to_string(info.getSize()) +
                  " bytes");
      }
      if (random() % 4 != 0) {
        OpenMode mode = random() % 2 == 0 ? OpenMode::READ : OpenMode::READ_COMPRESSED;
        FileInfo file = connection->openRemote(model.id, ripUnitId_, mode);
        count("openBitmap");
        try {
          checkFile(model, file, !faulty(), committedBefore, "remote file read");
        } catch (const std::exception& e) {
          violation("remote file read of " + Name(model) + ": " + e.what());
        }
        connection->closeRemote(model.id, ripUnitId_);
        count("closeBitmap");
      }
      connection->releaseRemote(model.id, ripUnitId_);
      count("releaseBitmap");
    } catch (const std::exception& e) {
      violation("remote unit on " + Name(model) + ": " + e.what());
    }
    watchdog_.beat(worker);
  }
  connection->disconnect();
  watchdog_.done(worker);
}

}  // namespace kestrin::reliability
