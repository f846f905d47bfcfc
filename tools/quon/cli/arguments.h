#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "command_line/option_table.h"

namespace kestrin::dovrel::quon::tool {

using command_line::OptionDefinition;
using command_line::PositionalDefinition;

// The parsed command line of one subcommand: the flags given, by name, and the positional
// arguments in order. Accessors throw UsageError naming the flag for a malformed value.
// A value; not synchronised.
class Arguments {
 public:
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  std::string text(const std::string& name, const std::string& fallback) const;
  int integer(const std::string& name, int fallback, int min, int max) const;
  // "64M", "1G", "4096": bytes, with the suffixes K, M and G (powers of 1024).
  std::int64_t byteSize(const std::string& name, std::int64_t fallback) const;
  const std::vector<std::string>& positionals() const { return positionals_; }

  void set(const std::string& name, std::string value) { values_[name] = std::move(value); }
  void addPositional(std::string value) { positionals_.push_back(std::move(value)); }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positionals_;
};

// What the parse of a command's line found (command_line::OptionTable), as Arguments.
Arguments ArgumentsOf(command_line::ParsedOptions parsed);

// Parses the words of one command against its flags with the program's parser; every other word
// is positional. "--" ends the flags. Throws UsageError for an unknown flag, a flag without its
// value or a flag given twice.
Arguments ParseArguments(const std::vector<std::string>& args,
                         const std::vector<OptionDefinition>& options);

// Whether two words are the same but for the case of their letters (ASCII).
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// A decimal integer within [min, max]; throws UsageError naming `what` otherwise.
int ParseInteger(const std::string& text, const std::string& what, int min, int max);

}  // namespace kestrin::dovrel::quon::tool
