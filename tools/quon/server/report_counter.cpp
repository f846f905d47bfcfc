/*
 * Counts FATAL entries through a sink that shares ownership of the counter, which therefore lives
 * as long as the sink.
 */
#include "server/report_counter.h"

#include "wem/wem.h"

namespace kestrin::dovrel::quon::tool {

ReportCounter::ReportCounter() : count_(std::make_shared<std::atomic<int>>(0)) {
  sink_ = wem::addSink([count = count_](const wem::Entry& entry) {
    if (entry.kind == wem::EntryKind::FATAL) ++*count;
  });
}

ReportCounter::~ReportCounter() { wem::removeSink(sink_); }

}  // namespace kestrin::dovrel::quon::tool
