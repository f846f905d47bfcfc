/*
 * Writes the help text of CLI11 apps in its own layout. InstallOn gives an app a formatter, which
 * the caller then feeds with usage lines and summaries kept by the app's address; make_help looks
 * them up and falls back to the app's path and description. Install it before adding subcommands,
 * since CLI11 hands an app's formatter on when a subcommand is created. Subcommands, words and
 * flags become rows that WriteColumns aligns and wraps.
 */
#include "command_line/help_formatter.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>
#include <string_view>
#include <vector>

namespace kestrin::dovrel::quon::command_line {
namespace {

// "-h, --help" or "--store DIR".
std::string FlagText(const CLI::Option& option) {
  std::string text;
  for (const std::string& name : option.get_snames()) text += "-" + name + ", ";
  for (const std::string& name : option.get_lnames()) text += "--" + name + ", ";
  // Drops the last ", ". The check keeps the subtraction from wrapping round for an option without
  // short or long names.
  if (text.size() >= 2) text.resize(text.size() - 2);
  const std::string value = option.get_type_name();
  if (!value.empty() && option.get_expected_max() > 0) text += " " + value;
  return text;
}

constexpr std::size_t kLineWidth = 100;

// Two columns, the first as wide as its widest entry; the second wrapped at spaces to
// kLineWidth, its further lines indented to where it starts.
void WriteColumns(std::ostringstream& text,
                  const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  const std::size_t indent = 2 + width + 2;
  // For a first column of 12 characters the indent is 16 and the room 84. From an indent of 70 on,
  // the room stays at 30, so the lines may pass kLineWidth but the unsigned subtraction cannot
  // wrap round.
  const std::size_t room = kLineWidth > indent + 30 ? kLineWidth - indent : 30;
  for (const auto& [left, right] : rows) {
    text << "  " << left;
    if (!right.empty()) text << std::string(width - left.size() + 2, ' ');
    std::string_view rest = right;
    while (rest.size() > room) {
      // A space at index room still fits, as the text before it is exactly room long. A word
      // longer than the room is not split: the cut moves to the next space after it, or the rest
      // is written whole when there is none.
      std::size_t cut = rest.rfind(' ', room);
      if (cut == std::string_view::npos || cut == 0) cut = rest.find(' ');
      if (cut == std::string_view::npos) break;
      text << rest.substr(0, cut) << "\n" << std::string(indent, ' ');
      rest.remove_prefix(cut + 1);
    }
    text << rest << "\n";
  }
}

}  // namespace

std::string CommandPath(const CLI::App& app) {
  std::string path = app.get_name();
  // Walks up from the app and puts each parent's name in front: "rm" becomes "quon rm". An app
  // without a parent gives just its name.
  for (const CLI::App* parent = app.get_parent(); parent != nullptr;
       parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

// The app and the caller share the formatter, so usages and summaries can still be set after it is
// installed.
std::shared_ptr<HelpFormatter> HelpFormatter::InstallOn(CLI::App& app) {
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  return formatter;
}

void HelpFormatter::setUsage(const CLI::App* app, std::string synopsis) {
  usages_[app] = std::move(synopsis);
}

void HelpFormatter::setSummary(const CLI::App* app, std::string summary) {
  summaries_[app] = std::move(summary);
}

// The name and the mode that CLI11 passes are ignored, so every mode gives the same text.
std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
  std::ostringstream text;
  auto usage = usages_.find(app);
  text << "usage: " << (usage != usages_.end() ? usage->second : CommandPath(*app) + " [options]")
       << "\n";
  if (!app->get_description().empty()) text << "\n" << app->get_description() << "\n";

  std::vector<std::pair<std::string, std::string>> subcommands;
  for (const CLI::App* sub : app->get_subcommands({})) {
    auto summary = summaries_.find(sub);
    subcommands.emplace_back(
        sub->get_name(), summary != summaries_.end() ? summary->second : sub->get_description());
  }
  std::sort(subcommands.begin(), subcommands.end());
  if (!subcommands.empty()) {
    text << "\nSubcommands:\n";
    WriteColumns(text, subcommands);
  }

  std::vector<std::pair<std::string, std::string>> words, flags;
  for (const CLI::Option* option : app->get_options()) {
    if (option->get_positional()) {
      words.emplace_back(option->get_name(), option->get_description());
    } else {
      flags.emplace_back(FlagText(*option), option->get_description());
    }
  }
  if (!words.empty()) {
    text << "\nArguments:\n";
    WriteColumns(text, words);
  }
  if (!flags.empty()) {
    // --help last, after the command's own flags.
    std::stable_partition(flags.begin(), flags.end(), [](const auto& flag) {
      // The partition is stable, so the other flags keep the order they were defined in. The
      // search looks anywhere in the text because the entry may start with a short name, as in
      // "-h, --help".
      return flag.first.find("--help") == std::string::npos;
    });
    text << "\nOptions:\n";
    WriteColumns(text, flags);
  }
  if (!app->get_footer().empty()) text << "\n" << app->get_footer();
  return text.str();
}

}  // namespace kestrin::dovrel::quon::command_line
