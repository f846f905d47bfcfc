/*
 * Defines a command's flags and words on a CLI11 app, parses a command line and hands back plain
 * strings. The table must be built before ParseWords runs and must live through it, because the
 * parse writes into the table's vector; collect() then takes the words that ParseWords returned.
 * CLI11 is set to accept missing and repeated values, which collect() refuses with its own
 * messages.
 */
#include "command_line/option_table.h"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace kestrin::dovrel::quon::command_line {

OptionTable::OptionTable(CLI::App& app, const std::vector<OptionDefinition>& options,
                         const PositionalDefinition& positional)
    : takesPositionals_(!positional.name.empty()),
      positionals_(std::make_unique<std::vector<std::string>>()) {
  // A flag with a value expects zero or one word: zero lets "--store" alone get through the parse
  // to collect(), and without extra arguments "--store /s 7" leaves 7 to the positionals.
  for (const OptionDefinition& definition : options) {
    // Every flag takes all its occurrences, so that collect() names a repeated or empty one.
    CLI::Option* option = definition.valueName.empty()
                              ? app.add_flag(definition.name, definition.help)
                              : app.add_option(definition.name, definition.help)
                                    ->expected(0, 1)
                                    ->type_name(definition.valueName)
                                    ->allow_extra_args(false);
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    bound_.push_back({definition, option});
  }
  if (takesPositionals_) {
    app.add_option(positional.name, *positionals_, positional.help)->type_name("");
  }
}

ParsedOptions OptionTable::collect(const std::vector<std::string>& trailing) const {
  ParsedOptions parsed;
  for (const Bound& bound : bound_) {
    const CLI::Option& option = *bound.option;
    // A flag that was not given has no entry in values, so the presence of the key tells a switch
    // that is on from one that is off.
    if (option.count() == 0) continue;
    const std::string& name = bound.definition.name;
    if (option.count() > 1) throw CommandLineError(name + " is given twice");
    const std::vector<std::string>& results = option.results();
    if (bound.definition.valueName.empty()) {
      // CLI11 records a bare switch as "true"; other text, as from "--quiet=yes", is a value that
      // the user wrote.
      if (!results.empty() && results[0] != "true") {
        throw CommandLineError(name + " takes no value");
      }
      parsed.values[name] = "";
    } else if (results.empty() || results[0].empty()) {  // "--store" alone or before a flag
      throw CommandLineError(name + " needs a value (" + bound.definition.valueName + ")");
    } else {
      parsed.values[name] = results[0];
    }
  }
  parsed.positionals = *positionals_;
  // Only the words after "--" need this check: the parse has not seen them, while it refuses other
  // surplus words itself.
  if (!trailing.empty() && !takesPositionals_) {
    throw CommandLineError("unexpected argument " + trailing[0]);
  }
  parsed.positionals.insert(parsed.positionals.end(), trailing.begin(), trailing.end());
  return parsed;
}

// The pointers belong to the app and are valid only while it lives.
std::vector<std::pair<const CLI::Option*, std::vector<std::string>>> OptionTable::choices() const {
  std::vector<std::pair<const CLI::Option*, std::vector<std::string>>> all;
  for (const Bound& bound : bound_) {
    if (!bound.definition.choices.empty()) all.emplace_back(bound.option, bound.definition.choices);
  }
  return all;
}

std::vector<std::string> ParseWords(CLI::App& app, const std::vector<std::string>& args) {
  // Only the first "--" divides the line; a later one is returned among the words. {"ls", "7",
  // "--", "-x"} parses "ls 7" and returns "-x".
  const auto dashes = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> words(args.begin(), dashes);
  std::reverse(words.begin(), words.end());  // CLI11 takes its words last first
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    // "--help" beside a word that names no subcommand asks for the help of nothing: the word is
    // the mistake, told as for a line without --help.
    const CLI::App& selected = SelectedApp(app);
    // Applies only where a subcommand could still be named: in "ls 7 --help" the 7 belongs to ls,
    // which has none, and the help is shown. Leftovers that begin with a dash do not turn the help
    // into an error.
    if (!selected.get_subcommands({}).empty()) {
      for (const std::string& word : selected.remaining()) {
        if (!word.empty() && word[0] != '-') throw CLI::ExtrasError(selected.remaining());
      }
    }
    throw;
  }
  // Without "--" the iterator is already the end and must not be advanced.
  return dashes == args.end() ? std::vector<std::string>{}
                              : std::vector<std::string>(dashes + 1, args.end());
}

// Without arguments get_subcommands() lists what the parse selected, so the loop follows the first
// selected one at each level. The result refers into the tree of `app` and must not outlive it.
const CLI::App& SelectedApp(const CLI::App& app) {
  const CLI::App* selected = &app;
  while (!selected->get_subcommands().empty()) selected = selected->get_subcommands().front();
  return *selected;
}

}  // namespace kestrin::dovrel::quon::command_line
