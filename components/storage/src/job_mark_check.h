#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/job_mark.h"

namespace kestrin::dovrel::quon::jobmark {

// One job's mark as the store holds it now, and whether it proves itself (job_mark.h).
struct InspectedMark {
  JobMarkState state;
  // Its content decodes (so its bitmap ids and commit record are known), proven or not.
  bool readable = false;
  bool committed = false;
  // It is unproven only because it names a committed page (a reader beside a live job reads it
  // again: the job may have committed between the reads).
  bool namesCommittedPage = false;
  bool gone = false;  // no entry of that name any more
  dev_t device = 0;   // the file that was read, for a removal that must take only that one
  ino_t inode = 0;
};

// Reads and checks the mark `name` of the store directory `directoryFd`. Never blocks (a FIFO is
// not opened) and never throws for what the store holds; throws std::system_error only when the
// directory itself fails.
InspectedMark InspectMark(int directoryFd, const std::string& name);

// Clears the pending bit of each bitmap's file that is a regular file carrying it; with `sync`,
// every change is on the disk on return (all are made first, so one journal commit of the file
// system can carry them all). Returns the bitmaps whose bit it cleared; `cleared`, when given, is
// called after each clear. Throws std::system_error naming the file when a change fails.
std::vector<int> ClearPendingBits(int directoryFd, const std::string& directory,
                                  const std::vector<int>& bitmapIds, bool sync,
                                  const std::function<void(int)>& cleared = {});

// Removes the mark `name` when it is still the file that was inspected (device and inode).
// False when the entry is gone or is another file now. Throws std::system_error naming it.
bool RemoveMark(int directoryFd, const std::string& directory, const std::string& name,
                dev_t device, ino_t inode);

}  // namespace kestrin::dovrel::quon::jobmark
