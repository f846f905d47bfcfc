/*
 * Keeps the program's subcommands in one process-wide list, which CommandRegistration objects fill
 * at start-up and which is then searched by name or listed in name order.
 */
#include "command.h"

#include <algorithm>
#include <stdexcept>

namespace kestrin::dovrel::quon::tool {

CommandRegistry& CommandRegistry::Instance() {
  // Built on the first call, so registrations from other source files find it ready whatever order
  // their static objects are initialised in.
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
  // These point into commands_, so a later add() may leave them dangling when the vector grows.
  for (const Command& command : commands_) all.push_back(&command);
  std::sort(all.begin(), all.end(),
            [](const Command* a, const Command* b) { return a->name < b->name; });
  return all;
}

CommandRegistration::CommandRegistration(Command command) {
  CommandRegistry::Instance().add(std::move(command));
}

}  // namespace kestrin::dovrel::quon::tool
