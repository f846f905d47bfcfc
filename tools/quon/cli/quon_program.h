#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command_line/help_formatter.h"
#include "command_line/option_table.h"

namespace kestrin::dovrel::quon::tool {

struct Command;

// The quon program's command line on CLI11: a subcommand for each registered command with its
// flags and its help (usage, description, words, flags, exit status), and the program's --help,
// --version and --bash-completion. Runs the command the words name and turns its failures into
// exit codes (cli/exit_status.h). Use on the main thread.
class QuonProgram {
 public:
  explicit QuonProgram(std::string version);  // the commands of CommandRegistry
  ~QuonProgram();
  QuonProgram(const QuonProgram&) = delete;
  QuonProgram& operator=(const QuonProgram&) = delete;

  // Runs the words after the program's name; returns the exit status.
  int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

 private:
  int runCommand(const Command& command, const std::vector<std::string>& trailing,
                 std::ostream& err);
  std::string usageLine(const Command& command) const;

  std::unique_ptr<CLI::App> app_;
  std::shared_ptr<command_line::HelpFormatter> formatter_;
  std::map<std::string, std::unique_ptr<command_line::OptionTable>> tables_;  // by command
  const std::string version_;
  CLI::Option* versionFlag_ = nullptr;
  CLI::Option* completion_ = nullptr;
};

}  // namespace kestrin::dovrel::quon::tool
