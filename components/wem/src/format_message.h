#pragma once

#include <cstdarg>
#include <string>

namespace kestrin::wem {

// The printf-style text of format and args; the format itself when it cannot be formatted.
std::string formatMessage(const char* format, va_list args);

}  // namespace kestrin::wem
