/*
 * Computes answers from a job's state and numbers alone: nothing here reads a clock or touches a
 * file, so callers pass the time in and inputPath only builds a name.
 */
#include "jobs/job_record.h"

namespace kestrin::dovrel::quon::tool {

std::string ToString(JobState state) {
  switch (state) {
    case JobState::QUEUED:
      return "queued";
    case JobState::RENDERING:
      return "rendering";
    case JobState::STORED:
      return "stored";
    case JobState::PRINTING:
      return "printing";
    case JobState::DONE:
      return "done";
    case JobState::FAILED:
      return "failed";
    case JobState::CANCELLED:
      return "cancelled";
  }
  return "unknown";
}

std::optional<JobState> JobStateOf(int number) {
  // Relies on the states being numbered without gaps: 1 to 7 are cast, 0 and 8 give nothing.
  if (number < static_cast<int>(JobState::QUEUED) ||
      number > static_cast<int>(JobState::CANCELLED)) {
    return std::nullopt;
  }
  return static_cast<JobState>(number);
}

bool HasEnded(JobState state) {
  return state == JobState::STORED || state == JobState::DONE || state == JobState::FAILED ||
         state == JobState::CANCELLED;
}

bool KeepsPages(JobState state) {
  return state == JobState::STORED || state == JobState::PRINTING || state == JobState::DONE;
}

double JobRecord::pagesPerSecond(double now) const {
  if (started <= 0 || pagesDone == 0) return 0;
  // An ended job keeps its rate whatever `now` is: 30 pages, started at 100 and ended at 110, give
  // 3.
  const double seconds = (ended > 0 ? ended : now) - started;
  return seconds > 0 ? pagesDone / seconds : 0;
}

// Has to match the file names that Spool::open makes in jobs_server.cpp.
std::string JobRecord::inputPath(std::size_t index) const {
  return spool + "/input-" + std::to_string(index);
}

}  // namespace kestrin::dovrel::quon::tool
