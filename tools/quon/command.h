#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.h"
#include "cli/exit_status.h"

namespace kestrin::dovrel::quon::tool {

// One subcommand of the quon program. Each lives in a file of its own (commands/<name>.cpp)
// that registers it with a CommandRegistration object, so adding a subcommand edits no other
// file.
struct Command {
  std::string name;
  std::string synopsis;             // the usage line after "quon ", e.g. "ls [--store DIR]"
  std::string summary;              // one line for the overview
  std::string description;          // the body of --help
  PositionalDefinition positional;  // the words it takes besides flags ({} for none)
  std::vector<OptionDefinition> options;
  // Runs the command; failures are thrown (see cli/exit_status.h for how they exit).
  std::function<ExitStatus(const Arguments&)> run;
  // Takes its words as they are (all positional, --help included), for a command family that
  // parses them itself.
  bool rawArguments = false;
};

// The subcommands of the program, by name.
// Thread-safety: filled during static initialisation (CommandRegistration), read-only after.
class CommandRegistry {
 public:
  static CommandRegistry& Instance();

  // Throws std::logic_error for a name that is already registered.
  void add(Command command);
  const Command* find(std::string_view name) const;
  std::vector<const Command*> commands() const;  // sorted by name

 private:
  CommandRegistry() = default;
  std::vector<Command> commands_;
};

// Registers a command when the program starts: one namespace-scope object per command file.
class CommandRegistration {
 public:
  explicit CommandRegistration(Command command);
};

}  // namespace kestrin::dovrel::quon::tool
