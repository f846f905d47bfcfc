#pragma once

#include <string>
#include <vector>

namespace kestrin::reliability {

// Records every access to a directory and the files in it (open, read, write, attribute change,
// create, delete, move) from the moment the watch starts, through inotify. For tests that prove
// that nothing outside a store is touched. Not thread-safe; one owner.
class InotifyWatch {
 public:
  // Throws std::system_error naming the directory when it cannot be watched.
  explicit InotifyWatch(const std::string& directory);
  ~InotifyWatch();
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  // The accesses since the watch started or since the last call, as "EVENT name" lines.
  std::vector<std::string> events();

 private:
  std::string directory_;
  int fd_ = -1;
};

}  // namespace kestrin::reliability
