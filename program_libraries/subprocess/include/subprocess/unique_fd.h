#pragma once

#include <unistd.h>

#include <utility>

namespace kestrin::process {

// A file descriptor that closes with the object. A movable value; one thread uses it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe, each closed on exec (a child gets an end only through a Redirect).
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// Throws std::system_error ("pipe") when the system has no descriptor left.
Pipe MakePipe();

}  // namespace kestrin::process
