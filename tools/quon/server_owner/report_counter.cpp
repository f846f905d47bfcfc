/*
 * Sorts the FATAL log entries into two counters by component and message text, through a sink that
 * is registered on construction and removed on destruction.
 */
#include "server_owner/report_counter.h"

#include "wem/wem.h"

namespace kestrin::dovrel::quon::tool {

namespace {

bool LeftAsItIs(const wem::Entry& entry) {
  const std::string& text = entry.message;
  const bool unreadable = text.find(": not a regular file: ") != std::string::npos ||
                          text.find(": not readable: ") != std::string::npos;
  return (entry.component == "FILEMANAGER" && text.rfind("skipping ", 0) == 0 && unreadable) ||
         (entry.component == "STORAGE" && text.rfind("leaving ", 0) == 0);
}

}  // namespace

ReportCounter::ReportCounter()
    : count_(std::make_shared<std::atomic<int>>(0)),
      skipped_(std::make_shared<std::atomic<int>>(0)) {
  // The sink captures its own references to both counters, so a call still running while the
  // object goes away counts into live memory.
  sink_ = wem::addSink([count = count_, skipped = skipped_](const wem::Entry& entry) {
    if (entry.kind != wem::EntryKind::FATAL) return;
    ++*(LeftAsItIs(entry) ? skipped : count);
  });
}

ReportCounter::~ReportCounter() { wem::removeSink(sink_); }

}  // namespace kestrin::dovrel::quon::tool
