#pragma once

#include <string>
#include <vector>

#include "storage/job_mark.h"

namespace kestrin::dovrel::quon {

// The start's part of the job marks (storage/job_mark.h): finishes the commit of every committed
// job, removes the pending pages of every job that did not commit, and removes those marks;
// every mark that does not prove itself is left as it is. `markNames`: the entries under a mark's
// name that the listing of the store found. With `sync`, each step is on the disk before the next
// one begins. REQUIRES: the caller holds the store's lock, and no job of this process has a mark
// in the store.
UnfinishedJobs FinishUnfinishedJobs(int directoryFd, const std::string& directory,
                                    const std::vector<std::string>& markNames, bool sync);

}  // namespace kestrin::dovrel::quon
