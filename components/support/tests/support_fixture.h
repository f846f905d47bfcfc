#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "segment_file.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon::testing {

// A fresh private directory under /tmp, removed with everything in it at the end.
class TempDirectory {
 public:
  TempDirectory() {
    char pattern[] = "/tmp/quon-support-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Settings for one test: its own runtime directory and a small segment.
inline Settings TestSettings(const std::string& runtimeDirectory,
                             std::int64_t size = std::int64_t{4} << 20,
                             std::int64_t warmBytes = std::int64_t{1} << 20,
                             const std::string& ripUnitId = "unitA") {
  Settings settings = Settings::Defaults();
  settings.runtimeDirectory = runtimeDirectory;
  settings.sharedMemorySize = size;
  settings.sharedMemoryWarmBytes = warmBytes;
  settings.ripUnitId = ripUnitId;
  return settings;
}

// The status of the shared-memory object `name`; false when there is none.
inline bool StatSegment(const std::string& name, struct stat& info) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  const bool done = ::fstat(fd, &info) == 0;
  ::close(fd);
  return done;
}

inline bool SegmentExists(const std::string& name) {
  struct stat info {};
  return StatSegment(name, info);
}

// Bytes of memory that back the segment (tmpfs counts the pages it holds).
// The resident bytes of the segment's usable part: its blocks less the owner record's page.
inline std::int64_t ResidentBytes(const std::string& name) {
  struct stat info {};
  if (!StatSegment(name, info)) throw std::runtime_error("no segment " + name);
  return static_cast<std::int64_t>(info.st_blocks) * 512 - kSegmentRecordPage;
}

}  // namespace kestrin::dovrel::quon::testing
