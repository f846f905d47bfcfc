// The command line of a subcommand.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/exit_status.h"

namespace {

using kestrin::dovrel::quon::tool::Arguments;
using kestrin::dovrel::quon::tool::OptionDefinition;
using kestrin::dovrel::quon::tool::ParseArguments;
using kestrin::dovrel::quon::tool::UsageError;

// Checks how ParseArguments sorts a command line into flags and positionals by a table of options,
// and how the getters of its result convert and bound the text. Both tests share this table:
// --quiet has an empty value name and takes no value, while the others need one.
const std::vector<OptionDefinition> kOptions = {
    {"--store", "DIR", ""}, {"--pages", "N", ""}, {"--quiet", "", ""}, {"--shm-size", "SIZE", ""}};

TEST(Arguments, TakesFlagsInBothFormsAndPositionals) {
  const Arguments args = ParseArguments(
      {"--store", "/s", "7", "--pages=3", "--quiet", "-5", "--", "--not-a-flag"}, kOptions);
  EXPECT_EQ(args.text("--store", ""), "/s");
  EXPECT_EQ(args.integer("--pages", 0, 1, 10), 3);
  EXPECT_TRUE(args.has("--quiet"));
  // A dash before a digit makes a positional, whereas -x is refused below. After -- even a text
  // that looks like a flag is a positional.
  EXPECT_EQ(args.positionals(), (std::vector<std::string>{"7", "-5", "--not-a-flag"}));
  EXPECT_EQ(ParseArguments({"--shm-size", "64M"}, kOptions).byteSize("--shm-size", 0), 64 << 20);
}

TEST(Arguments, RefusesMalformedCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"--unknown"}, {"--store"}, {"--store", "a", "--store", "b"}, {"--quiet=yes"}, {"-x"},
  };
  for (const auto& args : cases) {
    EXPECT_THROW(ParseArguments(args, kOptions), UsageError) << args[0];
  }
  // With the range 1 to 10, 0 and 11 lie just outside and the last value overflows a 32-bit int.
  const std::vector<std::string> values = {"x", "", "3x", "11", "0", "99999999999"};
  for (const std::string& value : values) {
    EXPECT_THROW(ParseArguments({"--pages", value}, kOptions).integer("--pages", 0, 1, 10),
                 UsageError)
        << value;
  }
  EXPECT_THROW(ParseArguments({"--shm-size", "lots"}, kOptions).byteSize("--shm-size", 0),
               UsageError);
}

}  // namespace
