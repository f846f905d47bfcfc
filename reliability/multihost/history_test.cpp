// The checks of a history, on histories made up for them: each rule finds what breaks it and
// nothing in a history that keeps it. Needs no lab.

#include "history.h"

#include <gtest/gtest.h>

#include "interfaces/gcc_false_positive.h"

namespace quon_multihost {
namespace {

using Kind = History::Kind;
using Op = History::Operation;
using std::chrono::seconds;

// An operation invoked at `from` and completed at `to` seconds (to < 0: never completed).
Op At(Kind kind, int id, int from, int to, bool confirmed = true, std::int64_t leadership = -1) {
  Op op;
  op.kind = kind;
  QUON_GCC_FALSE_POSITIVE_BEGIN("-Wrestrict")
  op.unit = "B";
  QUON_GCC_FALSE_POSITIVE_END
  op.bitmapId = id;
  // Times are whole seconds on the clock's epoch rather than offsets from now, so a case's result
  // depends only on how its intervals are ordered and overlap.
  op.invoked = History::Clock::time_point(seconds(from));
  // A negative `to` leaves `completed` empty while `confirmed` keeps its default of true, so the
  // never-completed clear below is marked indeterminate by the missing time alone.
  if (to >= 0) op.completed = History::Clock::time_point(seconds(to));
  op.confirmed = confirmed;
  op.leadership = leadership;
  return op;
}

TEST(HistoryTest, AConfirmedPersistMustKeepItsFileUnlessAClearMayHaveUndoneIt) {
  const struct {
    const char* what;
    std::vector<Op> ops;
    // Whether bitmap 1 of unit B must still have its file. In "clear beside it" the clear runs
    // from 9 to 11 and the persist from 10 to 12: the clear had not completed when the persist was
    // invoked, so it may have taken effect last and the file may be gone.
    bool mustExist;
  } cases[] = {
      {"confirmed persist", {At(Kind::PERSIST, 1, 10, 11)}, true},
      {"failed persist", {At(Kind::PERSIST, 1, 10, 11, false)}, false},
      {"clear over before it", {At(Kind::CLEAR, 1, 1, 2), At(Kind::PERSIST, 1, 10, 11)}, true},
      {"clear after it", {At(Kind::PERSIST, 1, 10, 11), At(Kind::CLEAR, 1, 12, 13)}, false},
      {"a failed clear after it",
       {At(Kind::PERSIST, 1, 10, 11), At(Kind::CLEAR, 1, 12, 13, false)},
       false},
      {"clear beside it", {At(Kind::CLEAR, 1, 9, 11), At(Kind::PERSIST, 1, 10, 12)}, false},
      {"clear that never completed",
       {At(Kind::CLEAR, 1, 1, -1), At(Kind::PERSIST, 1, 10, 11)},
       false},
      {"a clear of another bitmap",
       {At(Kind::PERSIST, 1, 10, 11), At(Kind::CLEAR, 2, 12, 13)},
       true},
  };
  for (const auto& c : cases) {
    bool checked = false;
    std::vector<History::Violation> violations =
        History::CheckFiles(c.ops, [&](const std::string& unit, int id) {
          // Assigned rather than accumulated: `checked` reflects the last file asked about, so a
          // later query for another bitmap would turn it false again.
          checked = unit == "B" && id == 1;
          return false;  // the file is gone
        });
    EXPECT_EQ(violations.size(), c.mustExist ? 1u : 0u) << c.what;
    EXPECT_EQ(checked, c.mustExist) << c.what;
  }
}

TEST(HistoryTest, AnOlderLeadershipConfirmsNothingAfterANewerOneHas) {
  const struct {
    const char* what;
    std::vector<Op> ops;
    // Counts pairs, not offending operations: in the last case the persist under 5 is invoked at
    // 5, after 7 completed at 2 and 9 completed at 4, which gives two.
    std::size_t violations;
  } cases[] = {
      {"one after the other",
       {At(Kind::LIST, 0, 1, 2, true, 5), At(Kind::LIST, 0, 3, 4, true, 7)},
       0},
      {"overlapping in time",
       {At(Kind::LIST, 0, 1, 5, true, 5), At(Kind::LIST, 0, 2, 3, true, 7)},
       0},
      {"the older after the newer",
       {At(Kind::LIST, 0, 3, 4, true, 7), At(Kind::LIST, 0, 5, 6, true, 5)},
       1},
      {"a failed answer of the older does not count",
       {At(Kind::LIST, 0, 3, 4, true, 7), At(Kind::LIST, 0, 5, 6, false, 5)},
       0},
      {"three leaderships, the first answering last",
       {At(Kind::LIST, 0, 1, 2, true, 7), At(Kind::LIST, 0, 3, 4, true, 9),
        At(Kind::PERSIST, 1, 5, 6, true, 5)},
       2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(History::CheckLeaderships(c.ops).size(), c.violations) << c.what;
  }
}

TEST(HistoryTest, ReadsListingsAndLeadershipTexts) {
  Op good = At(Kind::READ, 1, 1, 2);
  good.result = "ok checked bitmap 1 of RIP unit B: 413x585x1";
  Op failed = At(Kind::READ, 1, 1, 2, false);
  failed.result = "error cannot attach bitmap 1 of RIP unit B for RIP unit A: UNAVAILABLE";
  Op wrong = At(Kind::READ, 1, 1, 2, false);
  wrong.result = "error bitmap 1 of RIP unit B: /x/0000000001.qbm: byte 7 is 3, not 4";
  // `failed` and `wrong` are both unconfirmed and both start with "error", so only the text tells
  // a refused attach, which is allowed, from a page with a differing byte.
  EXPECT_EQ(History::CheckReads({good, failed, wrong}).size(), 1u);

  EXPECT_TRUE(History::CheckListing("B", {1, 2}, {1, 2}).empty());
  // The detail names only the bitmap that differs, 2, and not the agreeing 1. The next check
  // covers the other direction: 3 is held at the unit but not listed.
  EXPECT_EQ(History::CheckListing("B", {1}, {1, 2}).at(0).detail, "RIP unit B, bitmaps 2");
  EXPECT_EQ(History::CheckListing("B", {1, 3}, {1}).size(), 1u);

  // Other numbers, the port and the pid, come before the leadership, so taking the first number in
  // the text would fail here.
  EXPECT_EQ(History::LeadershipIn("quon admin: answered by 198.18.0.10:7420 pid 7, leadership 57"),
            57);
  EXPECT_EQ(History::LeadershipIn("quon admin: cannot list the units"), -1);
}

}  // namespace
}  // namespace quon_multihost
