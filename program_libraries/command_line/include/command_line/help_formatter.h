#pragma once

#include <functional>  // before CLI11's header, which needs it

#include <CLI/FormatterFwd.hpp>
#include <map>
#include <memory>
#include <string>

namespace kestrin::dovrel::quon::command_line {

// The --help of every quon program, in the shape help2man makes a man page of: the "usage:"
// line, the description, the subcommands, the words, "Options:" with each flag, its value and
// what it does, then the app's footer (the exit status). Installed on the program's app before
// its subcommands are added, which take it over. Not synchronised: set up before the parse.
class HelpFormatter : public CLI::FormatterBase {
 public:
  // Puts a formatter on `app` and returns it, to set the usage lines of its apps.
  static std::shared_ptr<HelpFormatter> InstallOn(CLI::App& app);

  // The synopsis of `app` after "usage: " (default: its names and "[options]").
  void setUsage(const CLI::App* app, std::string synopsis);
  // The line of `app` in its parent's list of subcommands (default: its description).
  void setSummary(const CLI::App* app, std::string summary);

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;

 private:
  std::map<const CLI::App*, std::string> usages_;
  std::map<const CLI::App*, std::string> summaries_;
};

// "quon admin serve": the names of `app` and of the apps above it.
std::string CommandPath(const CLI::App& app);

}  // namespace kestrin::dovrel::quon::command_line
