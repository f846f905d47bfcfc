#pragma once

#include <vector>

#include "job/job_import.h"
#include "jobs/job_queue.h"
#include "server_owner/server_owner.h"

namespace kestrin::dovrel::quon::tool {

// The pipelines of quon print and quon import, run for a job of a served unit on its server: the
// same code as the commands, on the job's spooled inputs. Each throws what the command's job
// throws (InterruptedError once the job is cancelled) and keeps nothing then.
// Defined beside the commands (commands/print.cpp, commands/import.cpp).
std::vector<ImportedPage> PrintSpooledDocument(ServerOwner& owner, const JobRun& run);
std::vector<ImportedPage> ImportSpooledInputs(ServerOwner& owner, const JobRun& run);

}  // namespace kestrin::dovrel::quon::tool
