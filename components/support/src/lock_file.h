#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "unique_fd.h"

namespace kestrin::dovrel::quon {

// An exclusive flock on "<runtimeDirectory>/<name>.lock", held while the object lives and
// dropped by the kernel if the process dies. The holder writes "<pid> <program>" into the file so
// that a process that finds the lock taken can say who holds it; a file left by a dead process is
// simply taken over.
// Thread-safe for different objects; one object is not shared between threads.
class LockFile {
 public:
  // Takes the lock without waiting. Throws std::runtime_error naming the mutex, the lock file
  // and the holder when another open file (another process) holds it; std::runtime_error for a
  // lock file that is a symbolic link, not a regular file or another user's; std::system_error
  // for failed system calls; std::invalid_argument for a name that is empty, too long or not a
  // plain file name.
  static std::unique_ptr<LockFile> Acquire(const std::string& runtimeDirectory,
                                           const std::string& name);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  LockFile(std::string path, UniqueFd fd);

  const std::string path_;
  const UniqueFd fd_;
  const pid_t holder_;
};

}  // namespace kestrin::dovrel::quon
