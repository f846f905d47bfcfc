/*
 * Turns printf-style arguments into one finished text and hands it to the wem calls with the
 * source position and a shortened function name. Both entry points pass that text on through "%s",
 * so a percent sign in it is not read as a format again.
 */
#include "common/report.h"

#include <cstdarg>
#include <cstdio>

namespace kestrin::dovrel::quon::detail {
namespace {

std::string vformat(const char* format, va_list args) {
  va_list copy;
  // Measuring uses up a va_list, so it works on a copy and args stays fresh for the second pass.
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) return format;
  std::string text(static_cast<std::size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace

// "std::pair<int, int> ns::A::f(int)" gives "ns::A::f": the forward scan stops at the parenthesis
// after f, the backward scan at the space before ns. Spaces inside angle brackets don't count.
// Text without such a parenthesis comes back whole.
std::string qualifiedName(const char* prettyFunction) {
  std::string text(prettyFunction);
  int angle = 0;
  std::size_t open = std::string::npos;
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

void reportFatal(const char* file, int line, const char* prettyFunction, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vformat(format, args);
  va_end(args);
  wem_report report = wem_sds_fatal(kSeverity, kErrorNumber, "%s", message.c_str());
  wem_sds_log(report, file, line, qualifiedName(prettyFunction).c_str(), kComponent);
}

void writeTrace(int level, const char* file, int line, const char* prettyFunction,
                const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vformat(format, args);
  va_end(args);
  wem_trc_log(wem_trc_msg(level, "%s", message.c_str()), file, line,
              qualifiedName(prettyFunction).c_str(), kComponent);
}

}  // namespace kestrin::dovrel::quon::detail
