// The benchmark table: parsing Google Benchmark's JSON and setting benchmarks against their
// baselines.

#include <gtest/gtest.h>

#include <regex.h>

#include <string>

#include "benchtable/benchmark_results.h"
#include "benchtable/json.h"
#include "benchtable/ratio_table.h"
#include "text_match.h"

namespace {

using kestrin::dovrel::quon::tool::BenchmarkFilter;
using kestrin::dovrel::quon::tool::BenchmarkResult;
using kestrin::dovrel::quon::tool::ParseBenchmarkOutput;
using kestrin::dovrel::quon::tool::ParseJson;
using kestrin::dovrel::quon::tool::RatioRow;
using kestrin::dovrel::quon::tool::RenderRatioTable;

// Checks the way from benchmark JSON to a printed table: ParseBenchmarkOutput turns the text into
// results, RenderRatioTable finds them by program and name and sets each against its baseline, and
// BenchmarkFilter builds the expression that selects benchmarks by name. This sample feeds the
// first and third tests, and holds a repeated benchmark, an aggregate, three time units and a
// failed run.
constexpr const char* kOutput = R"({
  "context": {"date": "2026-01-01", "library_build_type": "release"},
  "benchmarks": [
    {"name": "BM_Store/page:0/real_time", "run_name": "BM_Store/page:0/real_time",
     "run_type": "iteration", "iterations": 10, "real_time": 2.0, "cpu_time": 1.9,
     "time_unit": "ms"},
    {"name": "BM_Store/page:0/real_time", "run_type": "iteration", "real_time": 4.0,
     "time_unit": "ms"},
    {"name": "BM_Store/page:0/real_time_mean", "run_type": "aggregate", "real_time": 99.0,
     "time_unit": "ms"},
    {"name": "BM_Codec/page:0/min_time:2.000/real_time", "run_type": "iteration",
     "real_time": 1500.0, "time_unit": "us"},
    {"name": "BM_Ops", "run_type": "iteration", "real_time": 10, "time_unit": "ns",
     "items_per_second": 1.5e6},
    {"name": "BM_Broken", "run_type": "iteration", "error_occurred": true,
     "error_message": "no \"disk\"\u00e9", "real_time": 0, "time_unit": "ns"}
  ]
})";

TEST(BenchmarkOutput, AveragesRepetitionsAndSkipsAggregates) {
  const auto results = ParseBenchmarkOutput(kOutput);
  // Six entries give four results: the two runs of BM_Store merge into one and the _mean entry is
  // dropped.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].name, "BM_Store/page:0");
  // The mean of 2.0 ms and 4.0 ms is 3 ms, or 3e6 ns. Had the aggregate's 99.0 counted as a run,
  // it would be 35 ms.
  EXPECT_DOUBLE_EQ(results[0].nanoseconds, 3e6);
  EXPECT_DOUBLE_EQ(results[1].nanoseconds, 1.5e6);
  // Both /min_time:2.000 and /real_time are cut from the name, so the rows of a table can use the
  // short one.
  EXPECT_EQ(results[1].name, "BM_Codec/page:0");
  EXPECT_DOUBLE_EQ(results[2].itemsPerSecond, 1.5e6);
  EXPECT_EQ(results[3].error, "no \"disk\"\xc3\xa9");
}

TEST(BenchmarkOutput, RefusesWhatIsNotBenchmarkJson) {
  for (const char* text : {"", "{", R"({"benchmarks": 3})", R"({"a": [1, 2,]})", R"("\x")",
                           "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]"
                           "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
                           R"({"benchmarks": []} x)"}) {
    EXPECT_THROW(ParseBenchmarkOutput(text), std::runtime_error) << text;
  }
  EXPECT_EQ(
      ParseJson(R"({"k": [true, false, null, -1.5e3, "\ud83d\ude00"]})").find("k")->items[4].text,
      "\xf0\x9f\x98\x80");
}

TEST(RatioTable, SetsBenchmarksAgainstBaselinesAndSkipsWhatIsMissing) {
  const std::vector<RatioRow> rows = {
      {"store a page", "store/bench", "BM_Store/page:0", "BM_Codec/page:0", "bare codec"},
      {"handle operations", "store/bench", "BM_Ops", "", ""},
      {"broken one", "store/bench", "BM_Broken", "BM_Codec/page:0", "bare codec"},
      {"absent benchmark", "store/bench", "BM_Gone", "BM_Codec/page:0", "bare codec"},
      {"recovery", "other/bench", "BM_Recover", "BM_Readdir", "readdir + stat"},
  };
  // The second map gives, for a program without results, the reason that its skipped rows repeat.
  const std::string table = RenderRatioTable(rows, {{"store/bench", ParseBenchmarkOutput(kOutput)}},
                                             {{"other/bench", "other/bench is not built in /b"}});
  // 3.00 ms over the baseline's 1.50 ms gives 2.00x.
  EXPECT_TRUE(
      quon_test::HasLine(table, {"store a page", "3.00 ms", "bare codec", "1.50 ms", "2.00x"}))
      << table;
  EXPECT_TRUE(quon_test::HasLine(table, {"handle operations", "1500000 /s", "$"})) << table;
  EXPECT_NE(table.find("skipped broken one vs bare codec: BM_Broken failed"), std::string::npos)
      << table;
  EXPECT_NE(table.find("skipped absent benchmark vs bare codec: store/bench has no BM_Gone"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("skipped recovery vs readdir + stat: other/bench is not built in /b"),
            std::string::npos)
      << table;
}

// The benchmark programs match their filter as a POSIX extended regular expression.
TEST(RatioTable, FilterSelectsExactlyTheNamedBenchmarks) {
  regex_t filter;
  ASSERT_EQ(regcomp(&filter, BenchmarkFilter({"BM_Write/page:0/type:1", "BM_Memcpy"}).c_str(),
                    REG_EXTENDED | REG_NOSUB),
            0);
  // Modifiers such as /real_time may stand at the end or between the name and its arguments, and a
  // filter without arguments accepts any.
  for (const char* name :
       {"BM_Write/page:0/type:1", "BM_Write/page:0/type:1/real_time",
        "BM_Write/real_time/page:0/type:1", "BM_Memcpy", "BM_Memcpy/page:0/type:0/real_time"}) {
    EXPECT_EQ(regexec(&filter, name, 0, nullptr, 0), 0) << name;
  }
  // type:10 begins with type:1 and XBM_Memcpy ends with BM_Memcpy, so a plain substring match
  // would wrongly take both.
  for (const char* name :
       {"BM_Write/page:0/type:10", "BM_Write/page:0/type:2", "XBM_Memcpy", "BM_MemcpyFast"}) {
    EXPECT_NE(regexec(&filter, name, 0, nullptr, 0), 0) << name;
  }
  regfree(&filter);
}

}  // namespace
