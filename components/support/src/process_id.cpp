#include "process_id.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <string>

namespace kestrin::dovrel::quon {
namespace {

std::atomic<pid_t> cachedId{0};

void refreshInChild() { cachedId.store(::getpid(), std::memory_order_relaxed); }

pid_t startCaching() {
  ::pthread_atfork(nullptr, nullptr, refreshInChild);
  refreshInChild();
  return cachedId.load(std::memory_order_relaxed);
}

}  // namespace

pid_t CurrentProcessId() {
  static const pid_t registered = startCaching();  // once per process image
  (void)registered;
  return cachedId.load(std::memory_order_relaxed);
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  // Read with read(2), not a stream: a process that ends between the open and the read makes the
  // read fail (ESRCH), which a stream buffer reports by throwing. Such a process is gone.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) text.clear();
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // The command name (field 2) may hold spaces and parentheses: count from its last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestrin::dovrel::quon
