/*
 * Sends traces and reports to the journal with a syslog priority before each line. The constructor
 * compares the identity in JOURNAL_STREAM with standard error and replaces the default sink only
 * on a match; active_ remembers this, so the destructor undoes only what was done.
 */
#include "daemon/journal_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrin::dovrel::quon::daemon {

bool IsJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  // Both numbers must convert: "12" gives one and is refused.
  if (std::sscanf(journalStream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

int JournalPriority(const wem::Entry& entry) {
  if (entry.kind == wem::EntryKind::FATAL) return 3;
  return entry.level <= 1 ? 6 : 7;
}

JournalLog::JournalLog() {
  if (!IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) return;
  active_ = true;
  wem::setStandardErrorSink(false);
  sink_ = wem::addSink([](const wem::Entry& entry) {
    // One write per line, so that lines of several threads do not mix.
    std::string line = "<";  // appended piece by piece: GCC 12 misreads "<" + std::string&&
    line += std::to_string(JournalPriority(entry));
    line += '>';
    line += wem::formatLine(entry);
    line += '\n';
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  });
}

JournalLog::~JournalLog() {
  if (!active_) return;
  // The prefixing sink goes before the default one returns, so no entry is written by both.
  wem::removeSink(sink_);
  wem::setStandardErrorSink(true);
}

}  // namespace kestrin::dovrel::quon::daemon
