// quon submit: a document or rasters sent to the served unit as a job.

#include <iostream>

#include "cli/common_options.h"
#include "cli/interrupt.h"
#include "command.h"
#include "job/job_options.h"
#include "jobs/job_submission.h"
#include "jobs/jobs_client.h"

namespace kestrin::dovrel::quon::tool {

namespace {

namespace pb = ::quon::jobs::v1;

// Turns the command line into one job for the unit that serves the store, without rendering or
// storing anything in this process. The inputs decide the job's kind, the kind decides how the
// options are read, and only then is the unit contacted, so a usage error is reported without
// needing a running unit. The job is then either followed to its end or left to the unit once its
// id is printed.
ExitStatus Submit(const Arguments& args) {
  const std::vector<std::string>& inputs = args.positionals();
  if (inputs.empty()) throw UsageError("submit takes a document or one or more rasters");
  // Standard input can be read through only once; a second "-" would find it already at its end.
  if (std::count(inputs.begin(), inputs.end(), "-") > 1) {
    throw UsageError("standard input (-) can be given once");
  }
  // One decision for all inputs together: a job is either a print or an import, never a mixture.
  const pb::JobKind kind = IsDocument(inputs) ? pb::PRINT : pb::IMPORT;
  const pb::JobOptions options = JobOptionsFrom(args, kind);
  const Settings settings = SettingsFrom(args);
  std::unique_ptr<JobsClient> unit = RequireServedUnit(settings);
  if (args.has("--wait")) {
    // The kind also picks the verb of the final report, and the command's exit status is the one
    // that the wait returns.
    return SubmitAndWait(*unit, options, inputs, kind == pb::PRINT ? "printed" : "imported",
                         std::cout);
  }
  // Without --wait the id is all that this function writes to standard output, so a script can
  // capture it and hand it to quon cancel. Success here means that the job was submitted, not that
  // it has rendered.
  std::cout << unit->submit(options, inputs) << "\n";
  return ExitStatus::OK;
}

// Registered at program start like the other commands. Options common to several commands come
// from shared helpers such as TypeOption and UnitOptions.
const CommandRegistration kSubmit{{
    "submit",
    "submit DOCUMENT|RASTER... [--resolution DPI] [--bits B] [--pages LIST] [--name NAME] "
    "[--type TYPE] [--threads N] [--wait] [--store DIR] [--runtime-dir DIR]",
    "send a document or rasters to the served unit as a job and print its id",
    "Sends a job to the unit that serves the store (quon serve, on the job socket jobs.sock of\n"
    "the runtime directory) and prints the job's id. One PDF or PostScript document (it starts\n"
    "with %PDF- or %!) makes a print job, rendered by Ghostscript as quon print renders it;\n"
    "anything else is rasters, stored as quon import stores them (PNG, PBM, PGM, PPM, PAM, TIFF;\n"
    "- for standard input). The bytes go to the unit, which spools them in its job directory:\n"
    "the unit never opens a path of the sender's.\n"
    "\n"
    "The unit runs its jobs one after another, oldest first; quon jobs shows them, quon cancel\n"
    "cancels one. A job is all or nothing: one that fails (Ghostscript's reason is its reason)\n"
    "or is cancelled keeps no page. A full queue refuses the job (\"the job queue is full\").\n"
    "\n"
    "With --wait the command follows the job until it is stored, prints its pages as quon print\n"
    "and quon import do and fails with the job's reason when it fails; an interruption cancels\n"
    "the job.",
    {"DOCUMENT|RASTER...", "a PDF or PostScript document, or raster files (- for standard input)"},
    UnitOptions({
        {"--resolution", "DPI",
         "a document: resolution to render at, 10 to 4800 (default 600); rasters: the resolution "
         "to record (default: the input's)"},
        {"--bits", "B",
         "a document: 8 (CMYK contone, default) or 1 (halftoned); rasters: auto (default), 1 or "
         "8, as quon import takes it"},
        {"--pages", "LIST", "a document's pages to print, such as 1,3,5-7 or 4- (default: all)"},
        {"--name", "NAME", "the job's name (default: the first input's)"},
        TypeOption(),
        ThreadsOption(),
        {"--wait", "", "wait until the job is stored and print its pages"},
    }),
    Submit,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
