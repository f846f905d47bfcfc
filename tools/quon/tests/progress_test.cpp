// The progress bar of quon run: its legend, marks, rate and time left.

#include "job/progress.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>

namespace {

using kestrin::dovrel::quon::tool::Progress;

// The expected times fit a count of two steps a page, written and checked. With 4 written and 2
// checked in 2 s, 6 of 20 steps are done, and the other 14 take 4.7 s, shown as 5 s. The bar has
// 30 marks, here 6 of # and 6 of +.
TEST(Progress, TheLineShowsTheMarksThePagesPerSecondAndTheTimeLeft) {
  struct Case {
    int written, checked;
    double seconds;
    const char* line;
  };
  // At zero seconds there is no rate to work from, so the line ends after the counts.
  for (const Case& c : std::vector<Case>{
           {0, 0, 0, "[..............................] 0/10 written, 0/10 read back and checked"},
           {4, 2, 2,
            "[######++++++..................] 4/10 written, 2/10 read back and checked, "
            "2.0 pages/s, 5 s left"},
           {10, 9, 95,
            "[###########################+++] 10/10 written, 9/10 read back and checked, "
            "0.1 pages/s, 5 s left"},
           {2, 0, 40,
            "[++++++........................] 2/10 written, 0/10 read back and checked, "
            "0.1 pages/s, 6 min 0 s left"},
           {10, 10, 4,
            "[##############################] 10/10 written, 10/10 read back and checked, "
            "2.5 pages/s, done"}}) {
    EXPECT_EQ(Progress::Line(10, c.written, c.checked, c.seconds), c.line);
  }
}

TEST(Progress, DrawsTheLegendOnceThenTheLineInPlace) {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  auto now = std::chrono::steady_clock::time_point{};
  {
    // The clock is a lambda that reads `now` by reference, so the test moves time on without
    // sleeping.
    Progress progress(out, 2, true, [&now] { return now; });
    now += std::chrono::seconds(1);
    progress.pageWritten();
    now += std::chrono::seconds(1);
    progress.pageWritten();
    progress.pageChecked();
    progress.pageChecked();
    progress.finish();
  }
  // The text and size of a memory stream are settled by fclose, so they are read after it; the
  // buffer is then the caller's to free.
  std::fclose(out);
  const std::string drawn(text, size);
  std::free(text);
  EXPECT_EQ(drawn.find("  progress: # written, read back and checked; + written; . to come\n"), 0u)
      << drawn;
  // "progress:" stands at position 2, after two spaces, so a search from 3 passes over the first
  // legend.
  EXPECT_EQ(drawn.find("progress:", 3), std::string::npos) << drawn;  // the legend once
  EXPECT_NE(drawn.find("\r  [+++++++++++++++...............] 1/2 written, 0/2 read back and "
                       "checked, 1.0 pages/s, 3 s left"),
            std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("2/2 read back and checked, 1.0 pages/s, done\n"), std::string::npos)
      << drawn;

  Progress quiet(stdout, 2, false);  // not a terminal: draws nothing
  quiet.pageWritten();
  quiet.finish();
}

}  // namespace
