#include "process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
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
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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
