#pragma once

#include <string>

#include "jobs/job_queue.h"

namespace kestrin::dovrel::quon::tool {

// The job queue's Prometheus metrics, appended to the unit's /metrics: quon_jobs_total{state}
// (the jobs that reached stored, failed or cancelled), quon_job_pages_total (the pages of the
// stored jobs), quon_rip_seconds (a histogram of the jobs' rendering times) and quon_jobs_queued,
// quon_jobs_rendering (gauges).
std::string JobMetrics(const JobQueue& queue);

// The job queue as a section of the status page: every job that has not ended and the latest that
// have, with its state, pages done of total and pages per second; names escaped.
std::string JobQueueSection(const JobQueue& queue);

}  // namespace kestrin::dovrel::quon::tool
