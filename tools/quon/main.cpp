// quon: one program with subcommands (commands/*.cpp), each registered by its own file.

#include <iostream>
#include <string>
#include <vector>

#include "cli/exit_status.h"
#include "command.h"

namespace {

using kestrin::dovrel::quon::tool::BusyError;
using kestrin::dovrel::quon::tool::Command;
using kestrin::dovrel::quon::tool::CommandRegistry;
using kestrin::dovrel::quon::tool::DamagedError;
using kestrin::dovrel::quon::tool::ExitStatus;
using kestrin::dovrel::quon::tool::InterruptedError;
using kestrin::dovrel::quon::tool::UsageError;

int Status(ExitStatus status) { return static_cast<int>(status); }

bool AsksForHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

int RunCommand(const Command& command, const std::vector<std::string>& args) {
  const std::string prefix = "quon " + command.name + ": ";
  try {
    kestrin::dovrel::quon::tool::Arguments parsed;
    if (command.rawArguments) {
      for (const std::string& arg : args) parsed.addPositional(arg);
    } else {
      parsed = kestrin::dovrel::quon::tool::ParseArguments(args, command.options);
    }
    return Status(command.run(parsed));
  } catch (const UsageError& e) {
    std::cerr << prefix << e.what() << "\nusage: quon " << command.synopsis << "\n(quon "
              << command.name << " --help tells more)\n";
    return Status(ExitStatus::USAGE);
  } catch (const DamagedError& e) {
    std::cerr << prefix << e.what() << "\n";
    return Status(ExitStatus::DAMAGED);
  } catch (const BusyError& e) {
    std::cerr << prefix << e.what() << "\n";
    return Status(ExitStatus::BUSY);
  } catch (const InterruptedError& e) {
    std::cerr << prefix << e.what() << "\n";
    return Status(ExitStatus::INTERRUPTED);
  } catch (const std::exception& e) {
    std::cerr << prefix << e.what() << "\n";
    return Status(ExitStatus::FAILURE);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const CommandRegistry& registry = CommandRegistry::Instance();
  if (args.empty()) {
    std::cerr << kestrin::dovrel::quon::tool::OverviewText();
    return Status(ExitStatus::USAGE);
  }
  if (args[0] == "--version") {
    std::cout << "quon " << QUON_VERSION << "\n";
    return Status(ExitStatus::OK);
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    if (args.size() > 1) {
      if (const Command* command = registry.find(args[1])) {
        std::cout << HelpText(*command);
        return Status(ExitStatus::OK);
      }
      std::cerr << "quon: unknown subcommand '" << args[1] << "' (quon --help lists them)\n";
      return Status(ExitStatus::USAGE);
    }
    std::cout << kestrin::dovrel::quon::tool::OverviewText();
    return Status(ExitStatus::OK);
  }
  const Command* command = registry.find(args[0]);
  if (command == nullptr) {
    std::cerr << "quon: unknown subcommand '" << args[0] << "' (quon --help lists them)\n";
    return Status(ExitStatus::USAGE);
  }
  args.erase(args.begin());
  if (!command->rawArguments && AsksForHelp(args)) {
    std::cout << HelpText(*command);
    return Status(ExitStatus::OK);
  }
  return RunCommand(*command, args);
}
