// The help of quon's programs: the usage line first, the subcommands, the words, every flag with
// its value and description, --help last, then the footer.

#include "command_line/help_formatter.h"

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include "command_line/option_table.h"

namespace {

using namespace kestrin::dovrel::quon::command_line;

TEST(HelpFormatter, WritesUsageSubcommandsWordsFlagsAndFooter) {
  CLI::App app("runs things.", "quon");
  auto formatter = HelpFormatter::InstallOn(app);
  app.set_help_flag("-h,--help", "show this help");
  formatter->setUsage(&app, "quon <subcommand>");
  CLI::App* rm = app.add_subcommand("rm", "Removes bitmaps, all or none.");
  formatter->setSummary(rm, "remove bitmaps");
  app.add_subcommand("ls", "list bitmaps");
  rm->footer("Exit status:\n  0    success\n");
  const OptionTable table(*rm,
                          {{"--store", "DIR", "the store"}, {"--dry-run", "", "change nothing"}},
                          {"ID...", "the ids"});

  EXPECT_EQ(app.help(),
            "usage: quon <subcommand>\n\nruns things.\n\nSubcommands:\n"
            "  ls  list bitmaps\n  rm  remove bitmaps\n\n"
            "Options:\n  -h, --help  show this help\n");
  EXPECT_EQ(rm->help(),
            "usage: quon rm [options]\n\nRemoves bitmaps, all or none.\n\n"
            "Arguments:\n  ID...  the ids\n\n"
            "Options:\n  --store DIR  the store\n  --dry-run    change nothing\n"
            "  -h, --help   show this help\n\n"
            "Exit status:\n  0    success\n");
  EXPECT_EQ(CommandPath(*rm), "quon rm");

  // A long description is wrapped at 100 columns, its further lines under its start.
  CLI::App wide("", "wide");
  HelpFormatter::InstallOn(wide);
  const std::string words =
      std::string(60, 'a') + " " + std::string(30, 'b') + " " + std::string(20, 'c');
  const OptionTable wideTable(wide, {{"--flag", "VALUE", words}}, {});
  EXPECT_NE(
      wide.help().find("  --flag VALUE  " + std::string(60, 'a') + "\n" + std::string(16, ' ') +
                       std::string(30, 'b') + " " + std::string(20, 'c') + "\n"),
      std::string::npos)
      << wide.help();
}

}  // namespace
