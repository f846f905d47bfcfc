/*
 * Turns the words of a command into option values and positionals, and reads them back by type.
 * ParseArguments has CLI11 parse the words against an option table and moves what was collected
 * into Arguments; the getters then look up a value by name and convert it. Parse errors and values
 * that do not convert are both reported as UsageError.
 */
#include "cli/arguments.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>

#include "cli/exit_status.h"
#include "command_line/parse_errors.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon::tool {

std::string Arguments::text(const std::string& name, const std::string& fallback) const {
  auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

// The fallback is not held to min and max, so it can stand for absence: with fallback 0 and range
// 1 to 8, no option gives 0, while a typed 0 is refused.
int Arguments::integer(const std::string& name, int fallback, int min, int max) const {
  auto found = values_.find(name);
  return found == values_.end() ? fallback : ParseInteger(found->second, name, min, max);
}

std::int64_t Arguments::byteSize(const std::string& name, std::int64_t fallback) const {
  auto found = values_.find(name);
  if (found == values_.end()) return fallback;
  try {
    return ParseByteSize(found->second, name);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal would read past the end of a shorter b. The
  // casts are needed since tolower is undefined for most negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int ParseInteger(const std::string& text, const std::string& what, int min, int max) {
  int value = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no white space and stops at the first character that does not fit, so "12x"
  // leaves rest short of end and is refused.
  auto [rest, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || rest != end) {
    throw UsageError(what + ": '" + text + "' is not a number");
  }
  if (value < min || value > max) {
    throw UsageError(what + ": " + text + " is not within " + std::to_string(min) + " to " +
                     std::to_string(max));
  }
  return value;
}

Arguments ArgumentsOf(command_line::ParsedOptions parsed) {
  Arguments arguments;
  for (auto& [name, value] : parsed.values) arguments.set(name, std::move(value));
  for (std::string& word : parsed.positionals) arguments.addPositional(std::move(word));
  return arguments;
}

Arguments ParseArguments(const std::vector<std::string>& args,
                         const std::vector<OptionDefinition>& options) {
  // Declared outside the try block because the first handler still needs it to describe the error.
  CLI::App app("", "command");
  const command_line::OptionTable table(app, options, {"ARGS", "the words of the command"});
  try {
    return ArgumentsOf(table.collect(command_line::ParseWords(app, args)));
  } catch (const CLI::ParseError& e) {
    throw UsageError(command_line::DescribeParseError(e, command_line::SelectedApp(app), "flag"));
  } catch (const command_line::CommandLineError& e) {
    throw UsageError(e.what());
  }
}

}  // namespace kestrin::dovrel::quon::tool
