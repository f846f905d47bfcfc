#pragma once

#include "jobs/job_record.h"
#include "quon_jobs.pb.h"

namespace kestrin::dovrel::quon::tool {

// A job of the queue as the job protocol carries it, at Unix time `now` (its pages per second).
::quon::jobs::v1::Job ToMessage(const JobRecord& job, double now);

// Seconds since the epoch, as the job records keep times.
double UnixNow();

}  // namespace kestrin::dovrel::quon::tool
