// A child owner process stores bitmaps and makes them persistent until it is killed with SIGKILL
// at a random moment; the store is then recovered with validation in this process. Every bitmap
// the child's journal names as completely stored must read back bit for bit, every torn file
// must be removed, and nothing damaged may be handed out. QUON_CRASH_CYCLES kill-and-recover
// cycles (30 by default), seed QUON_CRASH_SEED.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "format/i_bitmap_format.h"
#include "storage/bitmap_file_name.h"
#include "storage/directory_bitmap_storage.h"
#include "support/live_server.h"
#include "support/page_content.h"
#include "support/temp_directory.h"
#include "support/watchdog.h"
#include "testing/test_process.h"
#include "tolmi/embedded_admin_server.h"

extern char** environ;

namespace kestrin::reliability {
namespace {

using dovrel::quon::BitmapFileName;
using dovrel::quon::DirectoryBitmapStorage;
using dovrel::quon::IBitmapFormat;
using dovrel::quon::ScopedSettings;
using dovrel::quon::Settings;
using iface::quoni::BitmapData;
using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;
using iface::quoni::IBitmap;
using iface::quoni::OpenMode;
using iface::tolmi::EmbeddedAdminServer;
using test::TestProcess;

constexpr const char* kUnit = "rel-crash";
constexpr std::size_t kKeptBitmaps = 40;  // older journaled bitmaps are cleared beyond this

std::uint64_t EnvironmentNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::stoull(text);
}

// Waits until the condition holds; false after the deadline.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The command line of the child owner process.
std::vector<std::string> ChildArguments(const std::string& journal, int cycle,
                                        const std::vector<int>& updatable) {
  std::vector<std::string> args = {QUON_CRASH_CHILD, journal, std::to_string(cycle)};
  for (int id : updatable) args.push_back(std::to_string(id));
  return args;
}

// The child's whole environment: the test's settings, and this process's variables but its own
// QUON_ ones.
std::vector<std::string> ChildEnvironment(const Settings& settings) {
  std::vector<std::string> environment = {
      "QUON_STORE=" + settings.storeDirectory,
      "QUON_RUNTIME_DIR=" + settings.runtimeDirectory,
      "QUON_SHM_SIZE=" + std::to_string(settings.sharedMemorySize),
      "QUON_RIP_UNIT=" + settings.ripUnitId,
      "QUON_SYNC=0",
      "QUON_TRACE_LEVEL=1"};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::string(*variable).rfind("QUON_", 0) != 0) environment.push_back(*variable);
  }
  return environment;
}

struct Journal {
  std::map<int, std::uint32_t> stored;  // the newest completed generation of each bitmap
  int storedLines = 0;
  bool started = false;
};

// Whole lines of the journal; a line cut off by the kill is not one.
Journal ReadJournal(const std::string& path) {
  Journal journal;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no newline: not written completely
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "started") journal.started = true;
    if (word != "stored") continue;
    int id = 0;
    std::uint32_t generation = 0;
    words >> id >> generation;
    journal.stored[id] = std::max(journal.stored[id], generation);
    ++journal.storedLines;
  }
  return journal;
}

int JournalLines(const std::string& path) {
  std::ifstream in(path);
  return static_cast<int>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

enum class Tear { TRUNCATED, FLIPPED_BYTE, NEVER_COMPLETED };

// Stores a sound bitmap under `id` and tears its file as a power loss or a foreign writer would:
// cut short, one byte of the stream changed, or the header's COMPLETE flag never set.
void PlantTornFile(const std::string& store, int id, Tear tear, std::mt19937_64& random) {
  {
    auto storage = DirectoryBitmapStorage::Open(store, dovrel::quon::StorageOptions{false});
    BitmapInfo info;
    info.setBitmapId(id);
    info.setType(BitmapType::ZSTD);
    info.setSize(32 * 1024);
    std::vector<std::uint8_t> page = MakePage(32 * 1024, id, 1);
    auto file = storage->openBitmapFile(id, true, true);
    IBitmapFormat::GetFormat(BitmapType::ZSTD)->writeBitmap(file, info, page.data());
    file->closeFile();
  }
  const std::string path = store + "/" + BitmapFileName(id);
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  const std::int64_t dataOffset = 1 << 20;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  if (tear == Tear::TRUNCATED) {
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(random() % static_cast<std::uint64_t>(size))), 0);
  } else {
    const std::int64_t at =
        tear == Tear::FLIPPED_BYTE
            ? dataOffset + static_cast<std::int64_t>(random() %
                                                     static_cast<std::uint64_t>(size - dataOffset))
            : 16;  // the flags word
    std::uint8_t byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
    byte ^= tear == Tear::FLIPPED_BYTE ? static_cast<std::uint8_t>(1u << (random() % 8)) : 1u;
    ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
  }
  ::close(fd);
}

struct Tally {
  int cycles = 0;
  int killedBeforeStart = 0;  // the kill came before the child's server had started
  int journaledChecked = 0;   // completely stored bitmaps checked after a recovery
  int lost = 0;               // completely stored bitmaps missing or not read back bit for bit
  int tornPlanted = 0;
  int tornRemoved = 0;
  int damagedAccepted = 0;      // bitmaps handed out whose bytes are not a complete page
  int unjournaledKept = 0;      // stored by the child, killed before journaling: sound pages
  int removedByValidation = 0;  // bitmaps the recovery removed that no test planted

  std::string text() const {
    std::ostringstream out;
    out << cycles << " kill-and-recover cycles (" << killedBeforeStart
        << " killed before the server started): " << journaledChecked
        << " completely stored bitmaps checked, " << lost << " lost; " << tornPlanted
        << " torn files planted, " << tornRemoved << " removed by the recovery; " << damagedAccepted
        << " damaged bitmaps accepted; " << unjournaledKept
        << " stored but unjournaled bitmaps kept sound; " << removedByValidation
        << " other bitmaps removed";
    return out.str();
  }
};

// The generation a reader gets from the bitmap: nothing when it is not handed out, 0 when its
// bytes are not a complete page of it.
std::optional<std::uint32_t> ReadGeneration(LiveServer& server, int id) {
  std::shared_ptr<IBitmap> handle = server.quon().attach(id, "");
  if (!handle) return std::nullopt;
  BitmapData data = handle->open(OpenMode::READ);
  std::uint32_t generation =
      PageGeneration(server.address(data), static_cast<std::size_t>(data.getSize()), id)
          .value_or(0);
  handle->close();
  return generation;
}

TEST(Crash, KilledOwnerLosesNoCompletedStoreAndKeepsNoTornFile) {
  const int cycles = static_cast<int>(EnvironmentNumber("QUON_CRASH_CYCLES", 30));
  std::mt19937_64 random(EnvironmentNumber("QUON_CRASH_SEED", 1));
  TempDirectory root("quon-crash");
  const Settings settings = SystemTestSettings(root.path(), kUnit, std::int64_t{32} << 20);
  ScopedSettings installed(settings);
  const std::string journalPath = root / "journal";
  StallWatchdog watchdog(std::chrono::seconds(120));
  const std::size_t worker = watchdog.track("kill-and-recover cycles");
  std::map<int, std::uint32_t> expected;  // journaled and not cleared since
  Tally tally;
  int nextTornId = 1000000;

  for (int cycle = 1; cycle <= cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::filesystem::remove(journalPath);
    std::vector<int> updatable;
    for (const auto& entry : expected) updatable.push_back(entry.first);
    {
      TestProcess child(ChildArguments(journalPath, cycle, updatable), root / "child.log",
                        ChildEnvironment(settings), false);
      // Killed after 0 to 4 completed stores and a random pause: during its start, its recovery,
      // a store or a persist; one time in six while it starts.
      if (random() % 6 != 0) {
        const int wanted = static_cast<int>(random() % 5);
        const bool reached = WaitUntil(
            [&] { return child.ended().has_value() || JournalLines(journalPath) >= wanted + 1; },
            std::chrono::seconds(60));
        ASSERT_TRUE(reached) << "the child stored nothing within a minute: " << child.output();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
      }
      const std::optional<int> ended = child.ended();
      ASSERT_FALSE(ended) << "the child ended on its own, exit status " << *ended << ": "
                          << child.output();
      child.signal(SIGKILL);
      ASSERT_TRUE(child.wait());
    }
    const Journal journal = ReadJournal(journalPath);
    if (!journal.started) ++tally.killedBeforeStart;
    for (const auto& [id, generation] : journal.stored) {
      expected[id] = std::max(expected[id], generation);
    }

    // A torn file is what a power loss leaves, and it leaves the running marker too; a child
    // killed before its file manager started left none, and nothing is torn then.
    std::set<int> torn;
    const bool crashed = std::filesystem::exists(root / "store/running");
    if (crashed && random() % 3 == 0) {
      const int id = nextTornId++;
      PlantTornFile(root / "store", id, static_cast<Tear>(random() % 3), random);
      torn.insert(id);
      ++tally.tornPlanted;
    }

    LiveServer server;
    EXPECT_EQ(server.recoveredWithValidation(), crashed);
    if (journal.started) {
      EXPECT_TRUE(crashed) << "the kill left no running marker";
    }
    EmbeddedAdminServer::UnitView unit = EmbeddedAdminServer::Instance()->unit(kUnit);
    ASSERT_TRUE(unit.bitmapListComplete);
    for (const auto& [id, generation] : expected) {
      ++tally.journaledChecked;
      std::optional<std::uint32_t> found = ReadGeneration(server, id);
      // An update in flight at the kill may have been stored completely too.
      if (!found || *found < generation) {
        ++tally.lost;
        ADD_FAILURE() << "bitmap " << id << " stored with generation " << generation
                      << " reads back " << (found ? std::to_string(*found) : "nothing");
      }
    }
    for (int id : torn) {
      if (unit.bitmaps.count(id) == 0 &&
          !std::filesystem::exists(root / ("store/" + BitmapFileName(id)))) {
        ++tally.tornRemoved;
      } else {
        ADD_FAILURE() << "torn bitmap " << id << " survived the recovery";
        if (ReadGeneration(server, id).value_or(0) != 0) ++tally.damagedAccepted;
      }
    }
    // Every other bitmap the recovery kept must be a complete page too.
    std::vector<int> unexpected;
    for (int id : unit.bitmaps) {
      if (expected.count(id) != 0 || torn.count(id) != 0) continue;
      std::optional<std::uint32_t> found = ReadGeneration(server, id);
      if (!found) {
        ++tally.removedByValidation;
      } else if (*found == 0) {
        ++tally.damagedAccepted;
        ADD_FAILURE() << "bitmap " << id << " was handed out with damaged content";
      } else {
        ++tally.unjournaledKept;
      }
      unexpected.push_back(id);
    }
    dovrel::quon::QuonAdmin::Status status = server.admin().status();
    EXPECT_EQ(status.attachedCount, 0);
    EXPECT_EQ(MemoryInUse(status), 0);

    // Keep the store small: clear what nobody expects and the oldest stored bitmaps.
    while (expected.size() > kKeptBitmaps) {
      unexpected.push_back(expected.begin()->first);
      expected.erase(expected.begin());
    }
    if (!unexpected.empty()) EmbeddedAdminServer::Instance()->clear(kUnit, unexpected);
    server.stop();
    ++tally.cycles;
    watchdog.beat(worker);
  }
  watchdog.done(worker);
  std::cout << tally.text() << "\n";
  RecordProperty("summary", tally.text());
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.damagedAccepted, 0);
  EXPECT_EQ(tally.tornRemoved, tally.tornPlanted);
  EXPECT_GT(tally.journaledChecked, 0);
}

}  // namespace
}  // namespace kestrin::reliability
