// Options bound to CLI11: what a parse gives a command, and the command lines it refuses with
// the messages of quon's programs.

#include "command_line/option_table.h"

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include "command_line/parse_errors.h"

namespace {

using namespace kestrin::dovrel::quon::command_line;

// Only --type has choices, which the test of choices() counts on. The names lie far enough apart
// that each misspelling below has at most one near match.
const std::vector<OptionDefinition> kOptions = {{"--store", "DIR", "the store"},
                                                {"--pages", "N", "pages"},
                                                {"--quiet", "", "say less"},
                                                {"--type", "TYPE", "the type", {"RAW", "ZSTD"}}};

// Parses `words` as the command "ls" of a program "quon"; the message of a refusal, or "".
struct Outcome {
  // Stays empty when `error` is set, since the assignment is not reached after a throw.
  ParsedOptions parsed;
  std::string error;
};

// Each call builds a new app and table, so no parse sees the results of another. The outcome holds
// copies and may outlive both.
Outcome Parse(const std::vector<std::string>& words, bool positionals = true) {
  CLI::App app("", "quon");
  CLI::App* ls = app.add_subcommand("ls", "");
  const OptionTable table(
      *ls, kOptions, positionals ? PositionalDefinition{"ARGS", "words"} : PositionalDefinition{});
  std::vector<std::string> line = {"ls"};
  line.insert(line.end(), words.begin(), words.end());
  Outcome outcome;
  try {
    // ParseWords runs first, as its result is the argument of collect(). A refusal can come from
    // either: CLI11's errors go through DescribeParseError, while those of collect() already carry
    // the final message.
    outcome.parsed = table.collect(ParseWords(app, line));
  } catch (const CLI::ParseError& e) {
    outcome.error = DescribeParseError(e, SelectedApp(app), "flag");
  } catch (const CommandLineError& e) {
    outcome.error = e.what();
  }
  return outcome;
}

TEST(OptionTable, TakesFlagsInBothFormsAndTheOtherWordsInOrder) {
  // The "--" itself is dropped, and what follows it comes after the earlier words even when it
  // looks like a flag. The -5 before it is expected among the words because no flag has that name.
  const Outcome outcome =
      Parse({"--store", "/s", "7", "--pages=3", "--quiet", "-5", "--", "--not-a-flag", "x"});
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.parsed.values, (std::map<std::string, std::string>{
                                       {"--store", "/s"}, {"--pages", "3"}, {"--quiet", ""}}));
  EXPECT_EQ(outcome.parsed.positionals, (std::vector<std::string>{"7", "-5", "--not-a-flag", "x"}));
  // A number with a minus sign is taken as the flag's value, not as a flag.
  EXPECT_EQ(Parse({"--pages", "-1"}).parsed.values.at("--pages"), "-1");
}

TEST(OptionTable, RefusesMalformedCommandLinesNamingTheFlag) {
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  // "--colour" is more than two edits from every known flag and begins none, so no suggestion
  // follows. "--page" has four letters and may differ by one edit, which "--pages" does; "--sotre"
  // is one swap from "--store". In "--store --quiet" the second word is a known flag and so is not
  // taken as the value.
  for (const Case& c : std::vector<Case>{
           {{"--colour"}, "unknown flag --colour"},
           {{"--page", "3"}, "unknown flag --page (did you mean --pages?)"},
           {{"--sotre=/s"}, "unknown flag --sotre (did you mean --store?)"},
           {{"-x"}, "unknown flag -x"},
           {{"--store"}, "--store needs a value (DIR)"},
           {{"--store", "--quiet"}, "--store needs a value (DIR)"},
           {{"--store", "a", "--store", "b"}, "--store is given twice"},
           {{"--quiet=yes"}, "--quiet takes no value"},
       }) {
    EXPECT_EQ(Parse(c.words).error, c.message) << c.words[0];
  }
  // The two lines are refused in different places, the first by CLI11 and the second by collect(),
  // and must read the same to the user.
  EXPECT_EQ(Parse({"extra"}, false).error, "unexpected argument extra");
  EXPECT_EQ(Parse({"--", "extra"}, false).error, "unexpected argument extra");
}

// --help asks for help only where every word names something: beside a word that is no
// subcommand of a program with subcommands, the word is refused as it is without --help.
TEST(ParseWords, HelpBesideAnUnknownSubcommandIsAnExtraWordNotACallForHelp) {
  struct Case {
    std::vector<std::string> words;
    bool help;  // CLI::CallForHelp; else CLI::ExtrasError
  };
  // The order of the words must not matter: "nosuch" is refused before and after --help. After ls,
  // which has no subcommands, 7 is an ordinary word and the help is still given.
  for (const Case& c : std::vector<Case>{{{"--help"}, true},
                                         {{"ls", "--help"}, true},
                                         {{"ls", "7", "--help"}, true},  // a word of ls
                                         {{"nosuch", "--help"}, false},
                                         {{"--help", "nosuch"}, false},
                                         {{"nosuch", "-h"}, false}}) {
    CLI::App app("", "quon");
    app.set_help_flag("-h,--help", "help");
    app.require_subcommand(0, 1);
    CLI::App* ls = app.add_subcommand("ls", "");
    const OptionTable table(*ls, kOptions, PositionalDefinition{"ARGS", "words"});
    SCOPED_TRACE(c.words.front() + " " + c.words.back());
    try {
      ParseWords(app, c.words);
      // Each case has to throw, so coming back from ParseWords is itself a failure.
      ADD_FAILURE() << "parsed";
    } catch (const CLI::CallForHelp&) {
      EXPECT_TRUE(c.help);
    } catch (const CLI::ExtrasError& e) {
      EXPECT_FALSE(c.help);
      // The app keeps its leftover words after the throw, and DescribeParseError reads them from
      // there rather than from the exception.
      EXPECT_EQ(app.remaining().at(0), "nosuch");
      EXPECT_EQ(DescribeParseError(e, SelectedApp(app), "flag"), "unexpected argument nosuch");
    }
  }
}

TEST(OptionTable, GivesTheChoicesOfItsOptions) {
  CLI::App app("", "quon");
  // Choices come from the definitions, so no parse is needed, and the table can be bound to the
  // program's app itself.
  const OptionTable table(app, kOptions, {});
  const auto choices = table.choices();
  // Stops the test here when the list is empty, as the next lines read its first element.
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].first->get_name(), "--type");
  EXPECT_EQ(choices[0].second, (std::vector<std::string>{"RAW", "ZSTD"}));
}

}  // namespace
