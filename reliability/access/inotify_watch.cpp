/*
 * Records accesses to one directory and its direct entries as lines of text. The constructor arms
 * a non-blocking inotify descriptor, so only what happens afterwards is seen, and the kernel
 * queues it until events() is called. Each call drains that queue, so a second call reports only
 * newer accesses.
 */
#include "access/inotify_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrin::reliability {

namespace {

constexpr std::uint32_t kEverything = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                      IN_CLOSE_NOWRITE | IN_OPEN | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// IN_OPEN | IN_CREATE gives "OPEN|CREATE", in table order; bits outside the table, such as
// IN_ISDIR, are dropped.
std::string Describe(std::uint32_t mask) {
  const struct {
    std::uint32_t bit;
    const char* name;
  } names[] = {{IN_ACCESS, "ACCESS"},
               {IN_MODIFY, "MODIFY"},
               {IN_ATTRIB, "ATTRIB"},
               {IN_CLOSE_WRITE, "CLOSE_WRITE"},
               {IN_CLOSE_NOWRITE, "CLOSE_NOWRITE"},
               {IN_OPEN, "OPEN"},
               {IN_MOVED_FROM, "MOVED_FROM"},
               {IN_MOVED_TO, "MOVED_TO"},
               {IN_CREATE, "CREATE"},
               {IN_DELETE, "DELETE"},
               {IN_DELETE_SELF, "DELETE_SELF"},
               {IN_MOVE_SELF, "MOVE_SELF"}};
  std::string text;
  for (const auto& name : names) {
    if ((mask & name.bit) == 0) continue;
    if (!text.empty()) text += "|";
    text += name.name;
  }
  return text;
}

}  // namespace

InotifyWatch::InotifyWatch(const std::string& directory)
    : directory_(directory), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  if (::inotify_add_watch(fd_, directory.c_str(), kEverything) < 0) {
    // Saved because close() may overwrite errno.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "inotify_add_watch " + directory);
  }
}

InotifyWatch::~InotifyWatch() { ::close(fd_); }

std::vector<std::string> InotifyWatch::events() {
  std::vector<std::string> found;
  // Aligned so that the records can be read in place through the cast below.
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t length = ::read(fd_, buffer, sizeof buffer);
    if (length <= 0) break;  // EAGAIN: nothing more is queued
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // A length of 0 marks an event on the watched directory itself, which carries no name.
      std::string name = event->len > 0 ? std::string(event->name) : directory_;
      found.push_back(Describe(event->mask) + " " + name);
      // len counts the name's padding too, so this lands on the next record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return found;
}

}  // namespace kestrin::reliability
