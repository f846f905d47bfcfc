/*
 * Builds a CLI11 parser from the registered commands and turns one command line into one command
 * run and an exit code. The constructor adds a subcommand for each command, and an option table
 * for those that do not take raw words. run() rewrites "help", parses, answers the help, version
 * and completion requests itself, and passes anything else to runCommand, which maps exceptions to
 * exit codes. Requested text goes to `out`, error messages and unrequested help to `err`.
 */
#include "cli/quon_program.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "admin/admin_commands.h"
#include "cli/exit_status.h"
#include "command.h"
#include "command_line/bash_completion.h"
#include "command_line/parse_errors.h"
#include "command_line/suggestion.h"

namespace kestrin::dovrel::quon::tool {
namespace {

int Status(ExitStatus status) { return static_cast<int>(status); }

}  // namespace

QuonProgram::QuonProgram(std::string version)
    : app_(std::make_unique<CLI::App>(
          "quon runs and inspects the bitmap store of a RIP unit's bitmap manager.", "quon")),
      version_(std::move(version)) {
  CLI::App& app = *app_;
  // Installed before the subcommands are added, since a CLI11 subcommand takes over its parent's
  // formatter when it is created.
  formatter_ = command_line::HelpFormatter::InstallOn(app);
  formatter_->setUsage(&app, "quon <subcommand> [flags]");
  app.set_help_flag("-h,--help", "show this help (quon SUBCOMMAND --help: of a subcommand)");
  versionFlag_ = app.add_flag("--version")->description("print the version");
  completion_ = app.add_flag("--bash-completion")->description("print the bash completion script");
  // Zero subcommands must be allowed for "quon --version" to parse; run() itself handles a line
  // that names no command.
  app.require_subcommand(0, 1);
  app.footer(std::string("Every subcommand takes --store DIR (default ./quon-store, or "
                         "$QUON_STORE) and --help.\n\n") +
             kExitStatusHelp);
  for (const Command* command : CommandRegistry::Instance().commands()) {
    CLI::App* sub = app.add_subcommand(command->name, command->description);
    formatter_->setUsage(sub, "quon " + command->synopsis);
    formatter_->setSummary(sub, command->summary);
    sub->footer(kExitStatusHelp);
    sub->set_help_flag("-h,--help", "show this help");
    if (command->rawArguments) {
      // Its words, --help too, go to the command as they are.
      sub->prefix_command();
      sub->set_help_flag();
      // A raw command gets no entry in tables_, so runCommand has to test rawArguments before it
      // looks there.
      continue;
    }
    // tables_ is declared after app_, so the tables are destroyed before the subcommands they were
    // built on.
    tables_[command->name] =
        std::make_unique<command_line::OptionTable>(*sub, command->options, command->positional);
  }
}

QuonProgram::~QuonProgram() = default;

std::string QuonProgram::usageLine(const Command& command) const {
  return "usage: quon " + command.synopsis + "\n(quon " + command.name + " --help tells more)\n";
}

int QuonProgram::run(const std::vector<std::string>& given, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = given;
  // "quon help" and "quon help SUBCOMMAND" are --help.
  if (!args.empty() && args[0] == "help") {
    // "help NAME" becomes "NAME --help" and "help" alone becomes "--help". The name is checked
    // first so that an unknown one gets a suggestion.
    args.erase(args.begin());
    if (!args.empty() && CommandRegistry::Instance().find(args[0]) == nullptr) {
      err << "quon: unknown subcommand '" << args[0] << "'"
          << command_line::DidYouMean(args[0], command_line::SubcommandNames(*app_))
          << " (quon --help lists them)\n";
      return Status(ExitStatus::USAGE);
    }
    args.insert(args.begin() + (args.empty() ? 0 : 1), "--help");
  }
  // No words at all is a usage error with the help on `err`; a requested --help goes to `out` with
  // status 0.
  if (args.empty()) {
    err << app_->help();
    return Status(ExitStatus::USAGE);
  }
  std::vector<std::string> trailing;
  try {
    trailing = command_line::ParseWords(*app_, args);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must come first. CLI11's help()
    // delegates to the selected subcommand, so this also serves "quon NAME --help".
    out << app_->help();
    return Status(ExitStatus::OK);
  } catch (const CLI::ParseError& e) {
    const CLI::App& failed = command_line::SelectedApp(*app_);
    const Command* command = CommandRegistry::Instance().find(failed.get_name());
    // The parse failed before a registered command was selected. A first leftover word without a
    // leading '-' is taken for a misspelt subcommand; anything else, such as an unknown flag, gets
    // the parser's own description.
    if (&failed == app_.get() || command == nullptr) {
      const std::vector<std::string> words = app_->remaining();
      if (!words.empty() && !words[0].empty() && words[0][0] != '-') {
        err << "quon: unknown subcommand '" << words[0] << "'"
            << command_line::DidYouMean(words[0], command_line::SubcommandNames(*app_))
            << " (quon --help lists them)\n";
      } else {
        err << "quon: " << command_line::DescribeParseError(e, *app_, "flag")
            << " (quon --help lists the subcommands)\n";
      }
      return Status(ExitStatus::USAGE);
    }
    err << "quon " << command->name << ": " << command_line::DescribeParseError(e, failed, "flag")
        << "\n"
        << usageLine(*command);
    return Status(ExitStatus::USAGE);
  }
  if (versionFlag_->count() > 0) {
    out << "quon " << version_ << "\n";
    return Status(ExitStatus::OK);
  }
  if (completion_->count() > 0) {
    command_line::OptionChoices choices;
    for (const auto& [name, table] : tables_) {
      // Choices are keyed by the option's name alone, so when two commands share a name the later
      // table's list replaces the earlier one, and the admin lists below come last.
      for (const auto& [option, values] : table->choices()) choices[option] = values;
    }
    // quon admin parses its own words: its tree is completed in place of the raw command.
    const kestrin::admin::AdminCommandLine admin;
    for (const auto& [option, values] : admin.choices()) choices[option] = values;
    out << command_line::BashCompletion(*app_, choices, {&admin.app()});
    return Status(ExitStatus::OK);
  }
  const CLI::App& selected = command_line::SelectedApp(*app_);
  const Command* command = CommandRegistry::Instance().find(selected.get_name());
  // Reached when the words parsed without selecting a registered command.
  if (&selected == app_.get() || command == nullptr) {
    err << app_->help();
    return Status(ExitStatus::USAGE);
  }
  return runCommand(*command, trailing, err);
}

int QuonProgram::runCommand(const Command& command, const std::vector<std::string>& trailing,
                            std::ostream& err) {
  const std::string prefix = "quon " + command.name + ": ";
  try {
    Arguments parsed;
    // Raw words are passed on as positionals in their order, with "--" put back before the
    // trailing ones: leftover "a" and trailing "b" arrive as "a", "--", "b". With nothing
    // trailing, no "--" is added.
    if (command.rawArguments) {
      const CLI::App& sub = *app_->get_subcommand(command.name);
      for (const std::string& word : sub.remaining()) parsed.addPositional(word);
      if (!trailing.empty()) parsed.addPositional("--");
      for (const std::string& word : trailing) parsed.addPositional(word);
    } else {
      try {
        parsed = ArgumentsOf(tables_.at(command.name)->collect(trailing));
      } catch (const command_line::CommandLineError& e) {
        // Translated so that the outer handler prints the usage line and returns status 2, not the
        // general failure status.
        throw UsageError(e.what());
      }
    }
    return Status(command.run(parsed));
  } catch (const UsageError& e) {
    err << prefix << e.what() << "\n" << usageLine(command);
    return Status(ExitStatus::USAGE);
  } catch (const DamagedError& e) {
    err << prefix << e.what() << "\n";
    return Status(ExitStatus::DAMAGED);
  } catch (const BusyError& e) {
    err << prefix << e.what() << "\n";
    return Status(ExitStatus::BUSY);
  } catch (const InterruptedError& e) {
    err << prefix << e.what() << "\n";
    return Status(ExitStatus::INTERRUPTED);
  } catch (const std::exception& e) {
    err << prefix << e.what() << "\n";
    return Status(ExitStatus::FAILURE);
  }
}

}  // namespace kestrin::dovrel::quon::tool
