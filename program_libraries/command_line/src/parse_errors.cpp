/*
 * Words the refusals of CLI11 for the user and lists the names a mistyped word may have meant.
 * DescribeParseError takes the first leftover word, searching from the failed app up to the root,
 * and lets DidYouMean choose among FlagNames when that word looks like a flag.
 */
#include "command_line/parse_errors.h"

#include <CLI/CLI.hpp>

#include "command_line/suggestion.h"

namespace kestrin::dovrel::quon::command_line {

std::vector<std::string> FlagNames(const CLI::App& app) {
  std::vector<std::string> names;
  // A name that several levels define, such as "--help", is listed once for each; ClosestName does
  // not count equal names as a tie.
  for (const CLI::App* owner = &app; owner != nullptr; owner = owner->get_parent()) {
    for (const CLI::Option* option : owner->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

std::vector<std::string> SubcommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

std::string DescribeParseError(const CLI::ParseError& error, const CLI::App& failed,
                               std::string_view flagNoun) {
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // The words that no option took, here or in the apps above, which CLI11 hands them to.
    for (const CLI::App* owner = &failed; owner != nullptr; owner = owner->get_parent()) {
      const std::vector<std::string> extras = owner->remaining();
      if (extras.empty()) continue;
      const std::string& word = extras.front();
      // A lone "-" counts as a word, not as a flag.
      if (word.size() > 1 && word[0] == '-') {
        // Cuts off the value, so "--sotre=/s" is reported and compared as "--sotre".
        const std::string name = word.substr(0, word.find('='));
        return "unknown " + std::string(flagNoun) + " " + name +
               DidYouMean(name, FlagNames(failed));
      }
      return "unexpected argument " + word;
    }
  }
  return error.what();
}

}  // namespace kestrin::dovrel::quon::command_line
