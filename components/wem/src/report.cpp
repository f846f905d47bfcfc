/*
 * Backs the report and trace macros: cuts the operation name out of a compiler signature, formats
 * the variadic arguments and passes the result to the log calls.
 */
#include "wem/report.h"

#include <cstdarg>

#include "format_message.h"

namespace kestrin::wem {

std::string qualifiedName(const char* prettyFunction) {
  std::string text(prettyFunction);
  int angle = 0;
  std::size_t open = std::string::npos;
  // Finds the parameter list: the first '(' outside template arguments. For a lambda this is the
  // enclosing function's list.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') ++angle;
    if (c == '>') --angle;
    if (c == '(' && angle == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return text;
  std::size_t start = 0;
  angle = 0;
  // Walks back to the space that ends the return type, ignoring spaces inside <>. "void f()" has
  // open = 6 and its space at 4, giving "f"; without such a space, as in a constructor, start
  // stays 0.
  for (std::size_t i = open; i-- > 0;) {
    char c = text[i];
    if (c == '>') ++angle;
    if (c == '<') --angle;
    if (c == ' ' && angle == 0) {
      start = i + 1;
      break;
    }
  }
  return text.substr(start, open - start);
}

void reportFatal(const ReportTag& tag, const char* file, int line, const char* operation,
                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  wem_report report{tag.severity, tag.errorNumber, formatMessage(format, args)};
  va_end(args);
  wem_sds_log(report, file, line, operation, tag.component);
}

void writeTrace(const char* component, int level, const char* file, int line, const char* operation,
                const char* format, ...) {
  va_list args;
  va_start(args, format);
  wem_trace trace{level, formatMessage(format, args)};
  va_end(args);
  wem_trc_log(trace, file, line, operation, component);
}

}  // namespace kestrin::wem
