#pragma once

#include <cstdio>
#include <string>

namespace kestrin::dovrel::quon::tool {

// A new file that replaces `path` only once it is complete: it is written to a temporary file
// in the same directory, which commit() syncs and renames over path (then it syncs the
// directory). Dropped without commit(), the temporary file is removed and path stays as it was,
// so a failure never leaves a partial file behind. The file gets the permissions that the umask
// gives a new file.
// Not thread-safe: one writer.
class AtomicFile {
 public:
  // Throws std::system_error naming the path when the temporary file cannot be created.
  explicit AtomicFile(const std::string& path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  std::FILE* stream() const { return stream_; }
  const std::string& path() const { return path_; }
  // Throws std::system_error naming the path when a write, the sync or the rename fails.
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  std::FILE* stream_ = nullptr;
  bool committed_ = false;
};

}  // namespace kestrin::dovrel::quon::tool
