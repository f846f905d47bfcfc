#pragma once

#include <map>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace kestrin::dovrel::quon::command_line {

// The values that options take (OptionTable::choices), for completion.
using OptionChoices = std::map<const CLI::Option*, std::vector<std::string>>;

// A bash completion script for the command tree of `app` (its name is the program's): the
// subcommands at each level, each one's flags, the choices of a flag's value, directories for a
// DIR and files for a FILE value, files for the other words. Loaded by bash-completion from
// share/bash-completion/completions/<program>. A graft is the tree of a command that parses its
// own words (an app named by its command path, "quon admin"), completed in place of that
// command's own entries.
std::string BashCompletion(const CLI::App& app, const OptionChoices& choices,
                           const std::vector<const CLI::App*>& grafts = {});

}  // namespace kestrin::dovrel::quon::command_line
