#pragma once

#include <string>

namespace kestrin::dovrel::quon {

// Owns one file descriptor and closes it when it goes. A move-only value.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// "<what>: <strerror(error)>", the text of the exceptions the support service throws.
std::string ErrnoMessage(const std::string& what, int error);

// Throws std::system_error whose message is ErrnoMessage(what, error).
[[noreturn]] void ThrowErrno(const std::string& what, int error);

}  // namespace kestrin::dovrel::quon
