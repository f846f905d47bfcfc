#pragma once

// The trace and error-report service.
//
// Callers format a trace with wem_trc_msg and log it with wem_trc_log, or format a report with
// wem_sds_fatal and log it with wem_sds_log; the log calls add the source file, the line, the
// qualified operation name and the component tag, and hand the finished entry to every installed
// sink. A fatal report is only a record: it never ends the process.
//
// The trace level is taken from QUON_TRACE_LEVEL when first needed (default 1) and can be set by
// the program with kestrin::wem::setTraceLevel. trace_enabled(level) is true for level <= the
// trace level. All functions are thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// A formatted trace, as wem_trc_msg returns it.
struct wem_trace {
  int level = 0;
  std::string message;
};

// A formatted error report, as wem_sds_fatal returns it.
struct wem_report {
  int severity = 0;
  int errorNumber = 0;
  std::string message;
};

bool trace_enabled(int level);
wem_trace wem_trc_msg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void wem_trc_log(const wem_trace& trace, const char* file, int line, const char* operation,
                 const char* component);
wem_report wem_sds_fatal(int severity, int errorNumber, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void wem_sds_log(const wem_report& report, const char* file, int line, const char* operation,
                 const char* component);

namespace kestrin::wem {

enum class EntryKind { TRACE, FATAL };

// One logged trace or report with everything its sinks may show.
struct Entry {
  EntryKind kind = EntryKind::TRACE;
  int level = 0;        // traces
  int severity = 0;     // reports
  int errorNumber = 0;  // reports
  std::string message;
  std::string file;
  int line = 0;
  std::string operation;
  std::string component;
  std::chrono::system_clock::time_point time;
  std::thread::id thread;
};

using Sink = std::function<void(const Entry&)>;

void setTraceLevel(int level);
int traceLevel();

// Installs a sink; every entry logged from now on reaches it, on the logging thread.
// A sink must not block for long; it may itself log (it then sees its own entry).
std::uint64_t addSink(Sink sink);
void removeSink(std::uint64_t id);

// The default sink writes one line per entry to standard error:
//   time thread kind component operation file:line message
// It is on from the start; a test or program may turn it off.
void setStandardErrorSink(bool enabled);
std::string formatLine(const Entry& entry);

}  // namespace kestrin::wem
