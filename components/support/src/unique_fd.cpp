/*
 * Keeps a descriptor with one owner by leaving -1 behind on release, reset and move, and turns
 * errno values into messages and exceptions.
 */
#include "unique_fd.h"

#include <unistd.h>

#include <cstring>
#include <system_error>
#include <utility>

namespace kestrin::dovrel::quon {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and keep -1.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string ErrnoMessage(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

void ThrowErrno(const std::string& what, int error) {
  // system_error appends ": <strerror>" to what.
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace kestrin::dovrel::quon
