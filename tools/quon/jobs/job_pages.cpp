/*
 * Formats the job queue as text, once as Prometheus metrics and once as an HTML table. Both
 * functions work on copies taken through the queue's accessors, so no queue lock is held while the
 * text is built. The counters and the job list are copied one after the other, so a job that
 * changes in between may show in one and not yet in the other.
 */
#include "jobs/job_pages.h"

#include <algorithm>
#include <sstream>

#include "cli/text.h"
#include "http/html.h"
#include "jobs/job_messages.h"

namespace kestrin::dovrel::quon::tool {
namespace {

constexpr std::size_t kEndedShown = 20;

}  // namespace

std::string JobMetrics(const JobQueue& queue) {
  const JobCounters counters = queue.counters();
  int queued = 0;
  int rendering = 0;
  for (const JobRecord& job : queue.list()) {
    queued += job.state == JobState::QUEUED;
    rendering += job.state == JobState::RENDERING;
  }
  std::ostringstream out;
  out << "# HELP quon_jobs_total Jobs of the unit's queue that ended, by their end state (done: "
         "pressed).\n"
      << "# TYPE quon_jobs_total counter\n";
  // The fixed list gives each state a series from the start, with 0 before its first job. A job
  // that is stored and then pressed counts under both, so the series do not add up to the number
  // of jobs.
  for (const JobState state :
       {JobState::STORED, JobState::DONE, JobState::FAILED, JobState::CANCELLED}) {
    const auto found = counters.ended.find(state);
    out << "quon_jobs_total{state=\"" << ToString(state) << "\"} "
        << (found == counters.ended.end() ? 0 : found->second) << "\n";
  }
  out << "# HELP quon_job_pages_total Pages of the jobs the queue stored.\n"
      << "# TYPE quon_job_pages_total counter\n"
      << "quon_job_pages_total " << counters.pages << "\n"
      << "# HELP quon_rip_seconds Seconds from a job's start to its end.\n"
      << "# TYPE quon_rip_seconds histogram\n";
  // The bucket counts are cumulative already (see JobQueue::countEnd) and must not be summed here.
  // A job of 400 seconds is in no bucket, just in +Inf, which is ripCount.
  for (std::size_t i = 0; i < std::size(JobCounters::kBuckets); ++i) {
    out << "quon_rip_seconds_bucket{le=\"" << JobCounters::kBuckets[i] << "\"} "
        << counters.ripBuckets[i] << "\n";
  }
  out << "quon_rip_seconds_bucket{le=\"+Inf\"} " << counters.ripCount << "\n"
      << "quon_rip_seconds_sum " << counters.ripSum << "\n"
      << "quon_rip_seconds_count " << counters.ripCount << "\n"
      << "# HELP quon_jobs_queued Jobs waiting in the queue.\n"
      << "# TYPE quon_jobs_queued gauge\n"
      << "quon_jobs_queued " << queued << "\n"
      << "# HELP quon_jobs_rendering Jobs rendering now.\n"
      << "# TYPE quon_jobs_rendering gauge\n"
      << "quon_jobs_rendering " << rendering << "\n";
  return out.str();
}

std::string JobQueueSection(const JobQueue& queue) {
  std::vector<JobRecord> jobs = queue.list();
  std::vector<JobRecord> shown;
  std::size_t ended = 0;
  // Goes from the newest id back, so the limit drops the oldest ended jobs: of 25 ended ones the
  // first 5 are left out. The reversal below restores queue order.
  for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) {
    if (HasEnded(job->state) && ended++ >= kEndedShown) continue;
    shown.push_back(*job);
  }
  std::reverse(shown.begin(), shown.end());
  const double now = UnixNow();
  std::string html =
      "<h2>Jobs</h2>\n<table id=\"jobs\"><tr><th>job</th><th>name</th><th>state</th>"
      "<th>pages</th><th>pages/s</th><th>bitmaps</th><th>reason</th></tr>\n";
  for (const JobRecord& job : shown) {
    const std::string total = job.pagesTotal >= 0 ? std::to_string(job.pagesTotal) : "?";
    // A job cancelled after it was stored still has its bitmap ids in the record, so they are
    // shown by state.
    html += "<tr><td class=\"n\">" + std::to_string(job.id) + "</td><td>" +
            http::EscapeHtml(job.name) + "</td><td>" + ToString(job.state) +
            "</td><td class=\"n\">" + std::to_string(job.pagesDone) + " of " + total +
            "</td><td class=\"n\">" + FormatFixed(job.pagesPerSecond(now), 1) + "</td><td>" +
            (KeepsPages(job.state) ? FormatIds(job.bitmapIds) : "") + "</td><td>" +
            http::EscapeHtml(job.reason) + "</td></tr>\n";
  }
  return html + "</table>\n";
}

}  // namespace kestrin::dovrel::quon::tool
