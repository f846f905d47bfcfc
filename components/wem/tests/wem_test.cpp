// The trace and error-report service: levels, fields, formatting, sinks.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quiet_wem_test.h"
#include "wem/recording_sink.h"
#include "wem/wem.h"

namespace {

using kestrin::wem::EntryKind;
using kestrin::wem::RecordingSink;

class WemTest : public wem_test_support::QuietWemTest {};

TEST_F(WemTest, TraceEnabledFollowsTheLevel) {
  kestrin::wem::setTraceLevel(2);
  EXPECT_TRUE(trace_enabled(1));
  EXPECT_TRUE(trace_enabled(2));
  EXPECT_FALSE(trace_enabled(3));
  // Level 0 is below the default of 1 and silences level 1 traces as well.
  kestrin::wem::setTraceLevel(0);
  EXPECT_FALSE(trace_enabled(1));
}

TEST_F(WemTest, FatalReportCarriesEveryField) {
  RecordingSink sink;
  // Formatting alone logs nothing; the single entry expected below comes from wem_sds_log.
  wem_report report = wem_sds_fatal(1, 11504, "%s", "There is still 1 bitmap attached");
  wem_sds_log(report, "server/src/quon_admin.cpp", 42, "kestrin::dovrel::quon::QuonAdmin::x",
              "QUON");
  auto fatals = sink.fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].kind, EntryKind::FATAL);
  EXPECT_EQ(fatals[0].severity, 1);
  EXPECT_EQ(fatals[0].errorNumber, 11504);
  EXPECT_EQ(fatals[0].message, "There is still 1 bitmap attached");
  EXPECT_EQ(fatals[0].file, "server/src/quon_admin.cpp");
  EXPECT_EQ(fatals[0].line, 42);
  EXPECT_EQ(fatals[0].operation, "kestrin::dovrel::quon::QuonAdmin::x");
  EXPECT_EQ(fatals[0].component, "QUON");
  // The entry takes the id of the thread that logs it, here the test's own.
  EXPECT_EQ(fatals[0].thread, std::this_thread::get_id());
}

TEST_F(WemTest, FormatsPrintfStyleIncludingLongMessages) {
  // Longer than the formatter's 256-byte stack buffer, so this takes the second pass; the final
  // "!" shows that the end is not cut off.
  std::string longText(1000, 'x');
  EXPECT_EQ(wem_trc_msg(2, "bitmap=%d, ripUnitId=%s", 7, "rip1").message,
            "bitmap=7, ripUnitId=rip1");
  EXPECT_EQ(wem_trc_msg(2, "%s!", longText.c_str()).message, longText + "!");
  EXPECT_EQ(wem_sds_fatal(1, 11504, "In use = %i, diff = %i", -1000, -1000).message,
            "In use = -1000, diff = -1000");
}

TEST_F(WemTest, DefaultLineNamesTimeThreadKindComponentOperationAndPlace) {
  RecordingSink sink;
  // Level 2 is recorded without raising the trace level, because wem_trc_log does not filter.
  wem_trc_log(wem_trc_msg(2, "done"), "a.cpp", 7, "ns::Op", "QUON");
  std::string line = kestrin::wem::formatLine(sink.entries().at(0));
  // The time and thread id vary from run to run, so only the text after them is compared.
  EXPECT_NE(line.find(" TRACE2 QUON ns::Op a.cpp:7 done"), std::string::npos) << line;
}

TEST_F(WemTest, SinksSeeEntriesFromManyThreadsAndStopWhenRemoved) {
  RecordingSink kept;
  {
    // Lives only in this block, so its destructor uninstalls it before "after" is logged.
    RecordingSink removed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 100; ++i) wem_trc_log(wem_trc_msg(1, "tick"), "f", 1, "op", "QUON");
      });
    }
    // Joining first makes the count final: 8 threads times 100 entries are 800.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(removed.count("tick"), 800);
  }
  wem_trc_log(wem_trc_msg(1, "after"), "f", 1, "op", "QUON");
  EXPECT_EQ(kept.count("tick"), 800);
  EXPECT_EQ(kept.count("after"), 1);
}

TEST_F(WemTest, ASinkMayLogItself) {
  RecordingSink sink;
  std::uint64_t id = kestrin::wem::addSink([](const kestrin::wem::Entry& e) {
    // Reacts to "outer" only; without the condition its own "inner" entry would trigger it again
    // without end.
    if (e.message == "outer") wem_trc_log(wem_trc_msg(1, "inner"), "f", 1, "op", "QUON");
  });
  wem_trc_log(wem_trc_msg(1, "outer"), "f", 1, "op", "QUON");
  // A sink added by hand has no owner to remove it, and would otherwise stay for later tests.
  kestrin::wem::removeSink(id);
  EXPECT_EQ(sink.count("inner"), 1);
}

}  // namespace
