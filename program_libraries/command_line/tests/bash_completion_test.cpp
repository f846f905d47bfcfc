// The bash completion script of a command tree, run by bash as bash-completion runs it.

#include "command_line/bash_completion.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "command_line/option_table.h"
#include "testing/test_process.h"

namespace {

using namespace kestrin::dovrel::quon::command_line;

// Builds a small tree, writes its script to a directory of its own and lets a real bash complete
// lines with it. The tree has names that could be confused: "serve" is a subcommand of admin and
// "--serve" a switch of run.
class BashCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.set_help_flag("-h,--help", "help");
    app_.add_flag("--version")->description("the version");
    CLI::App* run = app_.add_subcommand("run", "");
    CLI::App* admin = app_.add_subcommand("admin", "");
    admin->add_subcommand("serve", "");
    admin->add_subcommand("ls", "");
    // The table is a member because the app keeps pointers into it after SetUp returns.
    run_ = std::make_unique<OptionTable>(
        *run,
        std::vector<OptionDefinition>{{"--type", "TYPE", "", {"RAW", "ZSTD", "LZ4"}},
                                      {"--store", "DIR", ""},
                                      {"--serve", "", ""}},
        PositionalDefinition{});
    OptionChoices choices;
    for (const auto& [option, values] : run_->choices()) choices[option] = values;
    // The process id keeps test programs that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("bash_completion_test." + std::to_string(::getpid()));
    // A directory and a plain file side by side show whether completing a DIR value leaves files
    // out.
    std::filesystem::create_directories(dir_ / "stores");
    std::ofstream(dir_ / "file.txt") << "x";
    std::ofstream(dir_ / "quon.bash") << BashCompletion(app_, choices);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The completions of the last word of `line` (words separated by spaces, the last may be "").
  std::string Complete(const std::string& line) {
    // Sets the variables that bash gives a completion function and calls _quon directly. Bash
    // itself splits `line`, so '' makes an empty last word, and COMP_CWORD is the index of the
    // last word. Each completion is printed with a space after it, which is why the expected texts
    // end in one.
    const std::string script = "cd '" + dir_.string() + "' && source ./quon.bash && COMP_WORDS=(" +
                               line + ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _quon && " +
                               "printf '%s ' \"${COMPREPLY[@]}\"";
    std::ofstream(dir_ / "complete.sh") << script;
    kestrin::test::TestProcess bash({"/bin/bash", (dir_ / "complete.sh").string()},
                                    (dir_ / "complete.log").string());
    const std::optional<int> status = bash.wait();
    const std::string out = bash.output();
    // A status without a value is not equal to 0 either, so it fails the test and shows the
    // output.
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  // The script's function takes its name from "quon"; Complete depends on it being _quon.
  CLI::App app_{"", "quon"};
  std::unique_ptr<OptionTable> run_;
  std::filesystem::path dir_;
};

TEST_F(BashCompletionTest, CompletesAGraftedTreeInPlaceOfItsCommand) {
  CLI::App admin("", "quon admin");  // a command that parses its own words
  admin.add_subcommand("persist", "");
  admin.add_subcommand("clear", "")->add_option("--admin")->type_name("ADDRESS");
  // Replaces the script that SetUp wrote; Complete reads the file anew each time.
  std::ofstream(dir_ / "quon.bash") << BashCompletion(app_, {}, {&admin});
  // Subcommands come out sorted, though persist was defined first. The serve and ls of the
  // replaced command are no longer offered.
  EXPECT_EQ(Complete("quon admin ''"), "clear persist ");
  EXPECT_EQ(Complete("quon admin clear --a"), "--admin ");
  // Commands beside the graft keep their completions.
  EXPECT_EQ(Complete("quon r"), "run ");
}

TEST_F(BashCompletionTest, CompletesSubcommandsFlagsAndValues) {
  EXPECT_EQ(Complete("quon ''"), "admin run ");
  EXPECT_EQ(Complete("quon r"), "run ");
  EXPECT_EQ(Complete("quon admin ''"), "ls serve ");
  // Flags keep the order of their definition, unlike subcommands, so --store comes before --serve.
  EXPECT_EQ(Complete("quon run --s"), "--store --serve ");
  EXPECT_EQ(Complete("quon run --type ''"), "RAW ZSTD LZ4 ");
  EXPECT_EQ(Complete("quon run --type Z"), "ZSTD ");
  EXPECT_EQ(Complete("quon run --store ''"), "stores ");  // directories only
  EXPECT_EQ(Complete("quon --v"), "--version ");
  // A flag's value is not a subcommand: "admin" here is the store's name.
  EXPECT_EQ(Complete("quon run --store admin --t"), "--type ");
}

}  // namespace
