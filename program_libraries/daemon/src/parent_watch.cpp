#include "daemon/parent_watch.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestrin::dovrel::quon::daemon {

void EndWithParentFromEnvironment() {
  const char* value = std::getenv(kEndWithParentVariable);
  if (value == nullptr) return;
  char* end = nullptr;
  errno = 0;
  const long parent = std::strtol(value, &end, 10);
  const bool valid = end != value && *end == '\0' && errno == 0 && parent > 1;
  ::unsetenv(kEndWithParentVariable);
  if (!valid) return;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended before the request above: then no signal would come.
  if (::getppid() != static_cast<pid_t>(parent)) ::raise(SIGTERM);
}

}  // namespace kestrin::dovrel::quon::daemon
