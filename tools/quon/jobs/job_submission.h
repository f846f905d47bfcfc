#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/exit_status.h"
#include "jobs/jobs_client.h"

namespace kestrin::dovrel::quon::tool {

// The served unit of the settings' runtime directory and store; throws std::runtime_error
// naming both when none serves it.
std::unique_ptr<JobsClient> RequireServedUnit(const Settings& settings);

// A command's own flags followed by those that find a served unit: --store, --runtime-dir.
std::vector<OptionDefinition> UnitOptions(std::vector<OptionDefinition> own);

// The options of a job from the command line of quon print, import or submit (--resolution,
// --bits, --pages, --type, --threads, --name), for `kind`. Throws UsageError as the commands do.
::quon::jobs::v1::JobOptions JobOptionsFrom(const Arguments& args, ::quon::jobs::v1::JobKind kind);

// Whether the inputs make a print job: one input that starts as a PDF or PostScript document.
bool IsDocument(const std::vector<std::string>& inputs);

// Submits the inputs to the served unit and waits until the job ends, as quon print and quon
// import do when a unit serves their store: tells the job's id, then each stored page and a
// summary on `out` (`verb`: "printed", "imported"). Throws std::runtime_error with the job's
// reason when it failed, InterruptedError (the job cancelled) when `interrupted` is set.
ExitStatus SubmitAndWait(JobsClient& unit, const ::quon::jobs::v1::JobOptions& options,
                         const std::vector<std::string>& inputs, const std::string& verb,
                         std::ostream& out);

}  // namespace kestrin::dovrel::quon::tool
