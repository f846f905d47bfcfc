#include "command.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace kestrin::dovrel::quon::tool {

CommandRegistry& CommandRegistry::Instance() {
  static CommandRegistry registry;
  return registry;
}

void CommandRegistry::add(Command command) {
  if (find(command.name) != nullptr) {
    throw std::logic_error("subcommand " + command.name + " is registered twice");
  }
  commands_.push_back(std::move(command));
}

const Command* CommandRegistry::find(std::string_view name) const {
  for (const Command& command : commands_) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::vector<const Command*> CommandRegistry::commands() const {
  std::vector<const Command*> all;
  for (const Command& command : commands_) all.push_back(&command);
  std::sort(all.begin(), all.end(),
            [](const Command* a, const Command* b) { return a->name < b->name; });
  return all;
}

CommandRegistration::CommandRegistration(Command command) {
  CommandRegistry::Instance().add(std::move(command));
}

std::string HelpText(const Command& command) {
  std::ostringstream text;
  text << "usage: quon " << command.synopsis << "\n\n" << command.description << "\n";
  if (!command.options.empty()) {
    text << "\nOptions:\n";
    std::size_t width = 0;
    for (const OptionSpec& option : command.options) {
      width = std::max(width, option.name.size() + 1 + option.valueName.size());
    }
    for (const OptionSpec& option : command.options) {
      std::string flag = option.name + (option.valueName.empty() ? "" : " " + option.valueName);
      text << "  " << flag << std::string(width - flag.size() + 2, ' ') << option.help << "\n";
    }
    text << "  --help" << std::string(width > 6 ? width - 6 + 2 : 2, ' ') << "show this help\n";
  }
  text << "\n" << kExitStatusHelp;
  return text.str();
}

std::string OverviewText() {
  std::ostringstream text;
  text << "usage: quon <subcommand> [flags]\n\n"
          "quon runs and inspects the bitmap store of a RIP unit's bitmap manager.\n\n"
          "Subcommands:\n";
  std::size_t width = 0;
  for (const Command* command : CommandRegistry::Instance().commands()) {
    width = std::max(width, command->name.size());
  }
  for (const Command* command : CommandRegistry::Instance().commands()) {
    text << "  " << command->name << std::string(width - command->name.size() + 3, ' ')
         << command->summary << "\n";
  }
  text << "\nEvery subcommand takes --store DIR (default ./quon-store, or $QUON_STORE) and "
          "--help.\n\n"
       << kExitStatusHelp;
  return text.str();
}

}  // namespace kestrin::dovrel::quon::tool
