#pragma once

#include <cstdint>

#include "wem/wem.h"

namespace kestrin::dovrel::quon::daemon {

// True when `fd` is the stream that systemd connected to the journal: `journalStream` (the value
// of JOURNAL_STREAM, "device:inode") names the device and inode of `fd`. False for nullptr.
bool IsJournalStream(const char* journalStream, int fd);

// The syslog priority of a trace or report: a fatal report is an error (3), a trace of level 1
// information (6), a trace of the server's levels 2 and 3 debugging (7).
int JournalPriority(const wem::Entry& entry);

// While it lives and standard error goes to the journal, every trace and report is written to
// standard error as one line with its priority in front ("<3>..."), which journald takes as the
// line's priority, instead of the plain line of the default sink. Elsewhere it changes nothing.
// Construct and destroy on the control thread, before and after the services run.
class JournalLog {
 public:
  JournalLog();
  ~JournalLog();
  JournalLog(const JournalLog&) = delete;
  JournalLog& operator=(const JournalLog&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::uint64_t sink_ = 0;
};

}  // namespace kestrin::dovrel::quon::daemon
