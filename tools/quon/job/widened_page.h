#pragma once

#include "job/page_store.h"
#include "job/window_budget.h"
#include "quoni/i_quon.h"
#include "storage/job_mark.h"
#include "support/shared_memory_view.h"

namespace kestrin::dovrel::quon::tool {

// Stores a stored page of 1 bit per sample again at a contone depth (2, 4, 8 or 16 bits), as a new
// bitmap of the job: reads its samples back through a window, makes a bitmap of the same
// description at `bits`, widens every line into its window (samples of 0 and the largest value),
// and stores it with a thumbnail (FinishPage). The new bitmap enters the job's mark before it is
// stored. The page given is left as it is: releasing its handle removes it, unless it is
// persistent. Holds one window at a time. Throws std::runtime_error when the server lends no
// window or creates no bitmap. Any thread.
StoredPage StoreWidened(iface::quoni::IQuon& quon, const SharedMemoryView& memory,
                        WindowBudget& budget, JobMark& mark, const StoredPage& bilevel, int bits);

}  // namespace kestrin::dovrel::quon::tool
