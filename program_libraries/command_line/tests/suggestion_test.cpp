// "Did you mean": the known name nearest to a mistyped one.

#include "command_line/suggestion.h"

#include <gtest/gtest.h>

namespace {

using kestrin::dovrel::quon::command_line::ClosestName;
using kestrin::dovrel::quon::command_line::DidYouMean;

// Three of these names begin with "--s", so the bare "--s" asked for below fits several of them,
// while "--res" begins one name only.
const std::vector<std::string> kFlags = {"--store",    "--pages", "--resolution", "--separations",
                                         "--shm-size", "--type",  "--help"};

TEST(Suggestion, NamesTheFlagAMistypedOneMeant) {
  struct Case {
    const char* given;
    const char* meant;
  };
  for (const Case& c : std::vector<Case>{{"--page", "--pages"},
                                         {"--sotre", "--store"},  // two letters swapped
                                         {"--Pages", "--pages"},  // case does not count
                                         {"-pages", "--pages"},
                                         {"--resolutoin", "--resolution"},
                                         {"--res", "--resolution"},  // the one name it begins
                                         {"--tpye", "--type"}}) {
    EXPECT_EQ(ClosestName(c.given, kFlags), c.meant) << c.given;
  }
}

// An empty string is the result for no suggestion.
TEST(Suggestion, SaysNothingWhenNoNameIsNearOrTwoAreEquallyNear) {
  for (const char* given : {"--colour", "--frobnicate", "--se", "--s", "", "--"}) {
    EXPECT_EQ(ClosestName(given, kFlags), "") << given;
  }
  // "ab" is one changed letter away from both names, so the tie yields nothing rather than the
  // first of them.
  EXPECT_EQ(ClosestName("ab", {"ax", "ay"}), "");
  // DidYouMean returns a suffix with its own leading space, or an empty string, so a caller can
  // append it to a message without a check.
  EXPECT_EQ(DidYouMean("lss", {"ls", "rm", "run"}), " (did you mean ls?)");
  EXPECT_EQ(DidYouMean("frobnicate", {"ls", "rm", "run"}), "");
}

}  // namespace
