#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace kestrin::dovrel::quon::command_line {

// One flag of a command: "--name VALUE" (or "--name=VALUE"), or a switch without a value.
struct OptionDefinition {
  std::string name;       // with its dashes: "--store"
  std::string valueName;  // "DIR"; empty for a switch
  std::string help;
  // The values it takes, for the help and the completion; the command checks the value itself
  // (without regard to case where it says so).
  std::vector<std::string> choices = {};
};

// The words of a command that are not flags: "ID..." and what they are. An empty name: none.
struct PositionalDefinition {
  std::string name;
  std::string help;
};

// A command line that a command cannot take; the program exits with its usage status.
class CommandLineError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// What a command was given: each flag given, by name (a switch with ""), and the other words in
// order. A value; not synchronised.
struct ParsedOptions {
  std::map<std::string, std::string> values;
  std::vector<std::string> positionals;
};

// The options of one command bound to its CLI11 app, which parses them; collect() reads what the
// parse found. Not copyable: the app keeps pointers into it. Not synchronised.
class OptionTable {
 public:
  OptionTable(CLI::App& app, const std::vector<OptionDefinition>& options,
              const PositionalDefinition& positional);
  OptionTable(const OptionTable&) = delete;
  OptionTable& operator=(const OptionTable&) = delete;

  // After the app parsed: the flags and words given, with `trailing` (the words after "--", see
  // ParseWords) after the other words. Throws CommandLineError for a flag given twice, a flag
  // without its value, a switch with a value, or words for a command that takes none.
  ParsedOptions collect(const std::vector<std::string>& trailing) const;

  // The values of the options with choices, for BashCompletion.
  std::vector<std::pair<const CLI::Option*, std::vector<std::string>>> choices() const;

 private:
  struct Bound {
    OptionDefinition definition;
    CLI::Option* option;
  };
  std::vector<Bound> bound_;
  bool takesPositionals_ = false;
  std::unique_ptr<std::vector<std::string>> positionals_;  // filled by the app's parse
};

// Parses `args` (the words after the program's name) with `app`. The words after the first "--"
// are not parsed but returned: they are words of the command whatever they look like. Throws
// CLI::ParseError: CLI::CallForHelp for --help, but CLI::ExtrasError when a word beside it names
// no subcommand of an app that has subcommands ("quon nosuch --help" is a usage error).
std::vector<std::string> ParseWords(CLI::App& app, const std::vector<std::string>& args);

// The innermost subcommand that the last parse of `app` selected; `app` when it selected none.
const CLI::App& SelectedApp(const CLI::App& app);

}  // namespace kestrin::dovrel::quon::command_line
