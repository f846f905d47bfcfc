/*
 * Converts job records into the protobuf messages of the jobs service, with the caller supplying
 * the current time for the rate and the elapsed seconds.
 */
#include "jobs/job_messages.h"

#include <chrono>

namespace kestrin::dovrel::quon::tool {

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

::quon::jobs::v1::Job ToMessage(const JobRecord& job, double now) {
  ::quon::jobs::v1::Job out;
  out.set_id(job.id);
  out.set_name(job.name);
  out.set_kind(job.kind == JobKind::PRINT ? ::quon::jobs::v1::PRINT : ::quon::jobs::v1::IMPORT);
  // The number is cast as it is, so JobState and the protobuf enum must keep the same values.
  out.set_state(static_cast<::quon::jobs::v1::JobState>(job.state));
  out.set_pages_done(job.pagesDone);
  out.set_pages_total(job.pagesTotal);
  out.set_pages_per_second(job.pagesPerSecond(now));
  for (const int id : job.bitmapIds) {
    // Ids, like the page details below, are sent just for states that KeepsPages accepts.
    if (KeepsPages(job.state)) out.add_bitmap_ids(id);
  }
  out.set_reason(job.reason);
  // With a start of 100 and now 130, a running job gives 30; once ended at 120 it stays at 20. An
  // unstarted job gives 0.
  out.set_seconds(job.started > 0 ? (job.ended > 0 ? job.ended : now) - job.started : 0);
  out.set_submitted(job.submitted);
  if (KeepsPages(job.state)) {
    for (const JobPage& page : job.stored) {
      ::quon::jobs::v1::StoredPage* p = out.add_pages();
      p->set_source(page.source);
      p->set_number(page.number);
      p->set_bitmap_id(page.bitmapId);
      p->set_width(page.width);
      p->set_height(page.height);
      p->set_separations(page.separations);
      p->set_bits_per_sample(page.bitsPerSample);
      p->set_resolution(page.resolution);
      p->set_type(page.type);
      p->set_size(page.size);
      p->set_size_compressed(page.sizeCompressed);
      p->set_model(page.model);
    }
  }
  return out;
}

}  // namespace kestrin::dovrel::quon::tool
