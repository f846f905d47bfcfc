#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::dovrel::quon::command_line {

// The known name nearest to a mistyped one, for "did you mean": within two edits (one for names
// of up to four letters; two neighbours swapped count as one edit), else the only name that it
// begins with (three letters at least). Case and leading dashes do not count. Empty when no name
// is near enough, or when two are equally near.
std::string ClosestName(std::string_view given, const std::vector<std::string>& known);

// " (did you mean --pages?)" for the closest name, "" when there is none.
std::string DidYouMean(std::string_view given, const std::vector<std::string>& known);

}  // namespace kestrin::dovrel::quon::command_line
