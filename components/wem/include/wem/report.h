#pragma once

#include <string>

#include "wem/wem.h"

// One-line reports and traces of a component, through the trace and error-report service.
//
//   constexpr kestrin::wem::ReportTag kReport{"QUON", 1, 11504};
//   WEM_REPORT(kReport, "No bitmap exists with id=%i", id);
//   WEM_TRACE("SUPPORT", 2, "Created shared memory %s", name.c_str());
//
// Both log the source file and line of the call and, as the operation, the qualified name of the
// calling function ("kestrin::dovrel::quon::QuonAdmin::attach"; in a lambda, the enclosing
// operation). The _IN forms name the operation instead, for a helper that reports on behalf of
// another operation. A report is a fatal error report with the tag's component, severity and
// error number; it never stops the operation. A trace is written only when trace_enabled(level)
// is true; its arguments are not evaluated otherwise.
#define WEM_REPORT(tag, ...) \
  WEM_REPORT_IN(tag, ::kestrin::wem::qualifiedName(__PRETTY_FUNCTION__).c_str(), __VA_ARGS__)

#define WEM_REPORT_IN(tag, operation, ...) \
  ::kestrin::wem::reportFatal(tag, __FILE__, __LINE__, operation, __VA_ARGS__)

#define WEM_TRACE(component, level, ...)                                                     \
  WEM_TRACE_IN(component, ::kestrin::wem::qualifiedName(__PRETTY_FUNCTION__).c_str(), level, \
               __VA_ARGS__)

#define WEM_TRACE_IN(component, operation, level, ...)                                          \
  do {                                                                                          \
    if (trace_enabled(level)) {                                                                 \
      ::kestrin::wem::writeTrace(component, level, __FILE__, __LINE__, operation, __VA_ARGS__); \
    }                                                                                           \
  } while (false)

namespace kestrin::wem {

// What a component's fatal reports carry besides the message.
struct ReportTag {
  const char* component;
  int severity;
  int errorNumber;
};

// "kestrin::dovrel::quon::QuonAdmin::attach" from a __PRETTY_FUNCTION__ text: the return type,
// the parameter list and anything after it are dropped (for a lambda, the enclosing operation).
std::string qualifiedName(const char* prettyFunction);

void reportFatal(const ReportTag& tag, const char* file, int line, const char* operation,
                 const char* format, ...) __attribute__((format(printf, 5, 6)));
void writeTrace(const char* component, int level, const char* file, int line, const char* operation,
                const char* format, ...) __attribute__((format(printf, 6, 7)));

}  // namespace kestrin::wem
