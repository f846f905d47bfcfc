#pragma once

#include <string>

#include "wem/wem.h"

// One-line reports and traces for the server's operations.
//
//   QUON_REPORT("No bitmap exists with id=%i", id);
//   QUON_TRACE(2, "bitmap=%d, ripUnitId=%s", id, unit.c_str());
//
// A report is a fatal error report (severity 1, error number 11504, component "QUON") with the
// source file, the line and the qualified name of the calling operation; it never stops the
// operation. A trace is written only when trace_enabled(level) is true; its arguments are not
// evaluated otherwise.
#define QUON_REPORT(...) \
  ::kestrin::dovrel::quon::detail::reportFatal(__FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

#define QUON_TRACE(level, ...)                                                                    \
  do {                                                                                            \
    if (trace_enabled(level)) {                                                                   \
      ::kestrin::dovrel::quon::detail::writeTrace(level, __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                                  __VA_ARGS__);                                   \
    }                                                                                             \
  } while (0)

namespace kestrin::dovrel::quon::detail {

inline constexpr int kSeverity = 1;
inline constexpr int kErrorNumber = 11504;
inline constexpr const char* kComponent = "QUON";

// "kestrin::dovrel::quon::QuonAdmin::attach" from a __PRETTY_FUNCTION__ text: the return type,
// the parameter list and anything after it are dropped (for a lambda, the enclosing operation).
std::string qualifiedName(const char* prettyFunction);

void reportFatal(const char* file, int line, const char* prettyFunction, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void writeTrace(int level, const char* file, int line, const char* prettyFunction,
                const char* format, ...) __attribute__((format(printf, 5, 6)));

}  // namespace kestrin::dovrel::quon::detail
