/*
 * Holds a store directory for one owner through a non-blocking flock that lasts as long as the
 * descriptor; the process id in the file only informs a refused caller.
 */
#include "store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kestrin::dovrel::quon {

StoreLock::StoreLock(const std::string& directory) {
  std::string path = directory + "/" + kFileName;
  fd_ = fileops::OpenFile(path, O_RDWR | O_CREAT, 0600);
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) fileops::ThrowErrno("lock", path);
    char holder[32] = {};
    ssize_t n = ::pread(fd_.get(), holder, sizeof holder - 1, 0);
    std::string pid = n > 0 ? std::string(holder, static_cast<std::size_t>(n)) : "unknown";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    if (pid == std::to_string(::getpid())) pid += ", this process";
    throw std::runtime_error("store " + directory + " is in use by process " + pid + " (lock " +
                             path + ")");
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Done only under the lock, so a refused caller cannot erase the holder's id. Without it, 678
  // written over 12345 would leave a stray 5.
  fileops::Truncate(fd_.get(), 0, path);
  fileops::WriteFully(fd_.get(), 0, pid.data(), pid.size(), path);
}

}  // namespace kestrin::dovrel::quon
