/*
 * Creates a pipe with both ends close-on-exec from the start, so a concurrent fork and exec cannot
 * leak them.
 */
#include "subprocess/unique_fd.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace kestrin::process {

Pipe MakePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace kestrin::process
