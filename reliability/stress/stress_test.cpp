// Many clients, the administration face and another unit on one live server at once. The run
// lasts QUON_STRESS_SECONDS (30 by default) and at least QUON_STRESS_OPERATIONS handle
// operations (none by default); QUON_STRESS_CLIENTS client threads (8), seed QUON_STRESS_SEED.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "faults/faulty_storage.h"
#include "format/i_bitmap_format.h"
#include "storage/bitmap_file_name.h"
#include "storage/directory_bitmap_storage.h"
#include "stress/stress_run.h"
#include "support/live_server.h"
#include "support/page_content.h"
#include "support/temp_directory.h"
#include "wem/recording_sink.h"

namespace kestrin::reliability {
namespace {

using dovrel::quon::DirectoryBitmapStorage;
using dovrel::quon::IBitmapFormat;
using dovrel::quon::ScopedSettings;
using dovrel::quon::StorageOptions;

std::uint64_t EnvironmentNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::stoull(text);
}

StressOptions OptionsFromEnvironment() {
  StressOptions options;
  options.duration = std::chrono::seconds(EnvironmentNumber("QUON_STRESS_SECONDS", 30));
  options.minimumOperations = EnvironmentNumber("QUON_STRESS_OPERATIONS", 0);
  options.clientThreads = static_cast<int>(EnvironmentNumber("QUON_STRESS_CLIENTS", 8));
  options.seed = EnvironmentNumber("QUON_STRESS_SEED", 1);
  return options;
}

std::string Summary(const StressReport& report) {
  std::string text = std::to_string(report.operations) + " handle operations in " +
                     std::to_string(report.seconds) + " s, " +
                     std::to_string(report.violationCount) + " invariant violations\n";
  for (const auto& [kind, calls] : report.kinds) {
    text += "  " + kind + ": " + std::to_string(calls) + "\n";
  }
  for (const std::string& violation : report.violations) text += "  violation: " + violation + "\n";
  return text;
}

// The stored bitmaps of a store that is not in use, with the generation each holds (0 when the
// file is not sound or not a page of its bitmap).
std::map<int, std::uint32_t> StoredGenerations(const std::string& directory) {
  auto storage = DirectoryBitmapStorage::Open(directory, StorageOptions{false});
  std::map<int, std::uint32_t> stored;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::optional<int> id = dovrel::quon::ParseBitmapFileName(entry.path().filename().string());
    if (!id) continue;
    iface::quoni::BitmapInfo info;
    info.setBitmapId(*id);
    storage->readBitmapInfo(info);
    auto format = IBitmapFormat::GetFormat(info.getType());
    std::uint32_t generation = 0;
    if (format->verifyFile(storage->openBitmapFile(*id, true, false), info)) {
      std::vector<std::uint8_t> data(static_cast<std::size_t>(format->getBufferSize(info)));
      format->readBitmap(storage->openBitmapFile(*id, true, false), info, data.data());
      generation =
          PageGeneration(data.data(), static_cast<std::size_t>(info.getSize()), *id).value_or(0);
    }
    stored[*id] = generation;
  }
  return stored;
}

// Files of stores in progress (temporary and staging files) left in a store that is not in use.
std::vector<std::string> Leftovers(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.') names.push_back(name);
  }
  return names;
}

// Runs the stress on a live server in `root` and checks the end state; returns the report.
StressReport RunAndCheck(const TempDirectory& root, const StressOptions& options) {
  wem::RecordingSink sink;
  std::map<int, std::uint32_t> persistent;
  std::set<int> removed;
  StressReport report;
  {
    LiveServer server;
    StressRun run(server, options);
    report = run.run();
    std::cout << Summary(report);
    ::testing::Test::RecordProperty("operations", std::to_string(report.operations));
    ::testing::Test::RecordProperty("violations", std::to_string(report.violationCount));
    EXPECT_EQ(report.violationCount, 0u) << Summary(report);
    EXPECT_GE(report.operations, options.minimumOperations);

    // Every client has gone: nothing is lent, attached or held for another unit.
    dovrel::quon::QuonAdmin::Status status = server.admin().status();
    EXPECT_EQ(MemoryInUse(status), 0);
    EXPECT_EQ(status.attachedCount, 0);
    EXPECT_EQ(status.remotelyAttachedCount, 0u);

    persistent = run.persistentBitmaps();
    removed = run.removedBitmaps();
    for (const auto& [id, generation] : persistent) {
      std::optional<dovrel::quon::BitmapEntry> entry = server.admin().findEntry(id);
      EXPECT_TRUE(entry && entry->persistent) << "bitmap " << id << " lost its persistency";
    }
    for (int id : run.removedBitmaps()) {
      EXPECT_FALSE(server.admin().findEntry(id)) << "cleared bitmap " << id << " is still listed";
    }
    EXPECT_EQ(status.bitmapCount, persistent.size());
    server.stop();  // runs every removal still queued before it
  }
  // Every store has ended: nothing in progress is left behind.
  std::vector<std::string> leftovers = Leftovers(root / "store");
  EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " files left, the first "
                                 << leftovers.front();
  // The store holds exactly the persistent bitmaps, each with its last completed store.
  EXPECT_EQ(StoredGenerations(root / "store"), persistent);
  // The only reports: attaches of bitmaps whose persistency had just been cleared.
  std::vector<std::string> reports;
  for (const std::string& message : sink.fatalMessages()) {
    bool cleared = false;
    for (int id : removed) {
      cleared = cleared || message == "No bitmap exists with id=" + std::to_string(id);
    }
    if (!cleared) reports.push_back(message);
  }
  EXPECT_TRUE(reports.empty()) << reports.size()
                               << " error reports, the first: " << reports.front();
  return report;
}

TEST(Stress, ClientsAdministrationAndAnotherUnitKeepEveryInvariant) {
  TempDirectory root("quon-stress");
  ScopedSettings settings(SystemTestSettings(root.path(), "rel-stress"));
  RunAndCheck(root, OptionsFromEnvironment());
}

TEST(Stress, StoresFailingOnAFullDiskBreakNoOtherInvariant) {
  TempDirectory root("quon-stress-full");
  ScopedSettings settings(SystemTestSettings(root.path(), "rel-stress-full"));
  auto faults = std::make_shared<FaultSwitch>();
  platform::ScopedOverride<dovrel::quon::IBitmapStorage::Factory> storage(
      dovrel::quon::IBitmapStorage::Provider(), FaultyStorageFactory(faults));
  StressOptions options = OptionsFromEnvironment();
  options.faults = faults;
  const StressReport report = RunAndCheck(root, options);
  EXPECT_GT(report.kinds.count("store failed on a full disk"), 0u) << "no store met a full disk";
}

}  // namespace
}  // namespace kestrin::reliability
