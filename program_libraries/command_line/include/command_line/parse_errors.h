#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace kestrin::dovrel::quon::command_line {

// The message for a command line that CLI11 refused, in the words of quon's programs: "unknown
// flag --colour (did you mean --color?)" (`flagNoun` says "flag" or "option"), "unexpected
// argument x", or CLI11's own message for the rest. `failed` is the app whose words they were
// (SelectedApp of the program's app).
std::string DescribeParseError(const CLI::ParseError& error, const CLI::App& failed,
                               std::string_view flagNoun);

// The long names of the options of `app` and of its parents (which it takes too), and the names
// of its subcommands: what a mistyped word may have meant.
std::vector<std::string> FlagNames(const CLI::App& app);
std::vector<std::string> SubcommandNames(const CLI::App& app);

}  // namespace kestrin::dovrel::quon::command_line
