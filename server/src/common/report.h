#pragma once

#include "wem/report.h"

// One-line reports and traces for the server's operations.
//
//   QUON_REPORT("No bitmap exists with id=%i", id);
//   QUON_TRACE(2, "bitmap=%d, ripUnitId=%s", id, unit.c_str());
//
// A report is a fatal error report (severity 1, error number 11504, component "QUON") with the
// source file, the line and the qualified name of the calling operation; it never stops the
// operation. A trace is written only when trace_enabled(level) is true; its arguments are not
// evaluated otherwise.
#define QUON_REPORT(...) WEM_REPORT(::kestrin::dovrel::quon::detail::kReport, __VA_ARGS__)

#define QUON_TRACE(level, ...) \
  WEM_TRACE(::kestrin::dovrel::quon::detail::kComponent, level, __VA_ARGS__)

namespace kestrin::dovrel::quon::detail {

inline constexpr int kSeverity = 1;
inline constexpr int kErrorNumber = 11504;
inline constexpr const char* kComponent = "QUON";
inline constexpr wem::ReportTag kReport{kComponent, kSeverity, kErrorNumber};

}  // namespace kestrin::dovrel::quon::detail
