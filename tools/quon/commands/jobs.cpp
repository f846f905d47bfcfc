// quon jobs: the job queue of the served unit.

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/common_options.h"
#include "cli/text.h"
#include "command.h"
#include "jobs/job_submission.h"

namespace kestrin::dovrel::quon::tool {

namespace {

namespace pb = ::quon::jobs::v1;

// Lists the job queue of the unit that serves a store, or cancels one of its jobs, by asking that
// unit through the client that RequireServedUnit returns. Jobs fetches the list once and prints it
// either as JSON through ToJson or as a fixed-width table; Cancel prints the job record that its
// request returns. Both check their positional arguments before they look for a unit, so a usage
// error is reported even when no unit runs.
std::vector<int> IdsOf(const pb::Job& job) {
  return {job.bitmap_ids().begin(), job.bitmap_ids().end()};
}

nlohmann::json ToJson(const pb::Job& job) {
  // nlohmann::json sorts its keys, so the printed object starts with bitmap_ids and not with id.
  // pages_total goes out as the unit gave it: the negative value that the table shows as a
  // question mark stays negative here.
  return {{"id", job.id()},
          {"name", job.name()},
          {"kind", job.kind() == pb::PRINT ? "print" : "import"},
          {"state", StateName(job.state())},
          {"pages_done", job.pages_done()},
          {"pages_total", job.pages_total()},
          {"pages_per_second", job.pages_per_second()},
          {"bitmap_ids", IdsOf(job)},
          {"seconds", job.seconds()},
          {"submitted", job.submitted()},
          {"reason", job.reason()}};
}

ExitStatus Jobs(const Arguments& args) {
  if (!args.positionals().empty()) throw UsageError("unexpected argument " + args.positionals()[0]);
  const std::vector<pb::Job> jobs = RequireServedUnit(SettingsFrom(args))->list();
  if (args.has("--json")) {
    // Made an array explicitly, because a default json value is null and an empty queue would then
    // print as null instead of [].
    nlohmann::json list = nlohmann::json::array();
    for (const pb::Job& job : jobs) list.push_back(ToJson(job));
    std::cout << nlohmann::json{{"jobs", list}}.dump(2) << "\n";
    return ExitStatus::OK;
  }
  std::cout << "JOB  STATE      PAGES      PAGES/S  BITMAPS  NAME\n";
  for (const pb::Job& job : jobs) {
    // A total of 0 is a known total and prints as 0; a negative one means not known yet, so 3
    // pages done of -1 reads "3 of ?".
    const std::string total = job.pages_total() >= 0 ? std::to_string(job.pages_total()) : "?";
    const std::string pages = std::to_string(job.pages_done()) + " of " + total;
    const std::string ids = job.bitmap_ids_size() > 0 ? FormatIds(IdsOf(job)) : "-";
    char line[128];
    // snprintf cuts the fixed columns at 127 characters, however long the id list is. The name and
    // the reason are streamed after them, so their length does not matter to this buffer.
    std::snprintf(line, sizeof line, "%-4lld %-10s %-10s %7s  %-8s ",
                  static_cast<long long>(job.id()), StateName(job.state()).c_str(), pages.c_str(),
                  FormatFixed(job.pages_per_second(), 1).c_str(), ids.c_str());
    std::cout << line << job.name();
    std::string reason = job.reason();
    // A reason may span several lines; joined by spaces it keeps the table at one line a job.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    if (!reason.empty()) std::cout << " (" << reason << ")";
    std::cout << "\n";
  }
  return ExitStatus::OK;
}

const CommandRegistration kJobs{{
    "jobs",
    "jobs [--json] [--store DIR] [--runtime-dir DIR]",
    "list the job queue of the served unit",
    "Lists the jobs of the unit that serves the store (quon serve), oldest first: id, state\n"
    "(queued, rendering, stored, printing, done, failed, cancelled), pages done of total (? while\n"
    "unknown), pages per second, the bitmap ids of a stored job, and its name, with the reason of\n"
    "a failed or cancelled job and the note of a restart. The queue outlives the unit: after a\n"
    "restart or a kill, a queued job starts again, a job that was rendering is failed with its\n"
    "pages removed (its reason says so), a stored job stays stored.",
    {},
    UnitOptions({JsonOption()}),
    Jobs,
}};

ExitStatus Cancel(const Arguments& args) {
  if (args.positionals().size() != 1) throw UsageError("cancel takes one job id");
  // The upper bound is the largest 32-bit int, so the parsed id fits the variable.
  const int id = ParseInteger(args.positionals()[0], "JOB", 1, 2147483647);
  const pb::Job job = RequireServedUnit(SettingsFrom(args))->cancel(id);
  std::cout << "job " << job.id() << " (" << job.name() << ") is " << StateName(job.state())
            << (job.reason().empty() ? "" : ": " + job.reason()) << "\n";
  return ExitStatus::OK;
}

const CommandRegistration kCancel{{
    "cancel",
    "cancel JOB [--store DIR] [--runtime-dir DIR]",
    "cancel a job of the served unit: nothing of it is kept",
    "Cancels a job of the unit that serves the store: a queued job never starts, a rendering\n"
    "job stops (Ghostscript ends), a stored job has its pages removed. Nothing of it is kept. A\n"
    "job that failed or was cancelled already is refused.",
    {"JOB", "the job's id (quon jobs)"},
    UnitOptions({}),
    Cancel,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
