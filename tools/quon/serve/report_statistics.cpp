/*
 * Passes every trace entry on to the statistics, flagged when FATAL; the sink's lambda shares
 * ownership, keeping them alive while registered.
 */
#include "serve/report_statistics.h"

#include "wem/wem.h"

namespace kestrin::dovrel::quon::tool {

ReportStatistics::ReportStatistics(std::shared_ptr<statistics::IStatistics> statistics)
    : sink_(wem::addSink([statistics](const wem::Entry& entry) {
        statistics->reported(entry.kind == wem::EntryKind::FATAL);
      })) {}

ReportStatistics::~ReportStatistics() { wem::removeSink(sink_); }

}  // namespace kestrin::dovrel::quon::tool
