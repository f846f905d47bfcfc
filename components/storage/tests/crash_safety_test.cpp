// A process killed at any moment of a store leaves every bitmap's file either complete (the
// previous or the new content) or rejected by verifyFile, and never damages a completed store.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "storage/directory_bitmap_storage.h"
#include "testing/test_store.h"

namespace kestrin::dovrel::quon {
namespace {

using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;

constexpr int kBitmaps = 4;

// Reads one report of the child, waiting at most 30 seconds for it; false at the end of the pipe.
bool ReadReport(int fd, std::uint32_t (&report)[2]) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, 30000) != 1) return false;
  return ::read(fd, report, sizeof report) == sizeof report;
}
constexpr int kPageSize = 256 * 1024;

// Page content of one generation of one bitmap: the generation in the first 4 bytes, the rest
// derived from both, compressible like a raster.
std::vector<std::uint8_t> Content(int id, std::uint32_t generation) {
  std::vector<std::uint8_t> data(kPageSize);
  std::mt19937 random(id * 7919 + generation);
  for (std::size_t i = 0; i < data.size(); i += 64) {
    std::fill(data.begin() + i, data.begin() + i + 64, static_cast<std::uint8_t>(random() % 8));
  }
  std::memcpy(data.data(), &generation, sizeof generation);
  return data;
}

BitmapInfo Describe(int id, BitmapType type) {
  BitmapInfo info;
  info.setBitmapId(id);
  info.setType(type);
  info.setSize(kPageSize);
  return info;
}

// The child: stores generation after generation, alternating the shared-memory path and the
// client-write path, and reports each completed store (id, generation) on the pipe.
[[noreturn]] void StoreForever(const std::string& directory, int reportFd, std::uint32_t start) {
  auto storage = DirectoryBitmapStorage::Open(directory, StorageOptions{false});
  const BitmapType types[] = {BitmapType::ZSTD, BitmapType::LZ4, BitmapType::RAW};
  for (std::uint32_t generation = start;; ++generation) {
    int id = static_cast<int>(generation % kBitmaps);
    BitmapType type = types[generation % 3];
    auto format = IBitmapFormat::GetFormat(type);
    BitmapInfo info = Describe(id, type);
    auto data = Content(id, generation);
    if (generation % 2 == 0) {
      auto file = storage->openBitmapFile(id, true, true);
      format->writeBitmap(file, info, data.data());
      file->closeFile();
    } else {
      // A client update of a stored bitmap, or the first write of a new one (declared first).
      if (!std::filesystem::exists(storage->getBitmapPath(id))) storage->prepareBitmap(info);
      storage->acquireFile(id, false);
      auto view = storage->openBitmapFile(id, true, true);
      view->truncate(format->getBitmapOffset());
      auto stream = testing::EncodeWithPlainLibrary(type, data);
      view->writeAt(format->getBitmapOffset(), stream.data(), stream.size());
      view->closeFile();
      storage->releaseFile(id, false);
      auto file = storage->openBitmapFile(id, true, true);
      format->afterFileWrite(file, info);
      format->finishFileWrite(file, info);
      file->closeFile();
    }
    std::uint32_t report[2] = {static_cast<std::uint32_t>(id), generation};
    if (::write(reportFd, report, sizeof report) != sizeof report) _exit(3);
  }
}

TEST(CrashSafety, KilledStoresNeverLeaveAFileThatLooksSoundButIsNot) {
  char pattern[] = "/tmp/quon-crash-test-XXXXXX";
  std::string root = ::mkdtemp(pattern);
  std::string directory = root + "/store";
  std::map<int, std::uint32_t> committed;  // the newest generation reported per bitmap
  std::mt19937 random(12345);
  std::uint32_t nextGeneration = 0;
  constexpr int kRounds = 40;
  int rejected = 0;
  int interrupted = 0;
  for (int round = 0; round < kRounds; ++round) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      StoreForever(directory, pipeFds[1], nextGeneration);
    }
    ::close(pipeFds[1]);
    // Let the child complete a few stores, then kill it at a random moment of the next ones.
    int wanted = 1 + static_cast<int>(random() % 4);
    std::uint32_t report[2];
    for (int i = 0; i < wanted; ++i) {
      ASSERT_TRUE(ReadReport(pipeFds[0], report)) << "the child completed no store in 30 s";
      committed[static_cast<int>(report[0])] = report[1];
      nextGeneration = std::max(nextGeneration, report[1] + 1);
    }
    auto spin = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 3000);
    while (std::chrono::steady_clock::now() < spin) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own, status " << status;
    while (ReadReport(pipeFds[0], report)) {
      committed[static_cast<int>(report[0])] = report[1];
      nextGeneration = std::max(nextGeneration, report[1] + 1);
    }
    ::close(pipeFds[0]);
    nextGeneration += kBitmaps;  // generations in flight at the kill are never reused

    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      if (entry.path().filename().string().front() == '.') ++interrupted;  // a store in flight
    }
    auto storage = DirectoryBitmapStorage::Open(directory, StorageOptions{false});
    for (const auto& [id, generation] : committed) {
      ASSERT_TRUE(std::filesystem::exists(storage->getBitmapPath(id))) << "round " << round;
      if (!testing::Verify(*storage, id)) {
        ++rejected;
        continue;
      }
      auto data = testing::ReadPage(*storage, id);
      std::uint32_t found = 0;
      std::memcpy(&found, data.data(), sizeof found);
      EXPECT_GE(found, generation) << "bitmap " << id << " lost a completed store";
      EXPECT_EQ(data, Content(id, found)) << "bitmap " << id << " generation " << found;
    }
  }
  // Stores commit by rename, so a kill never leaves a damaged file at a bitmap's name.
  EXPECT_EQ(rejected, 0);
  EXPECT_GT(interrupted, 0) << "no kill hit a store in flight";
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kestrin::dovrel::quon
