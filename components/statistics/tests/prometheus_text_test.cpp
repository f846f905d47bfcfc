// The text exposition format: families with HELP and TYPE, escaped label values, and histograms
// with cumulative buckets up to +Inf. (The whole output is checked with promtool by the tests of
// quon serve.)

#include <gtest/gtest.h>

#include "statistics/prometheus_text.h"

namespace {

using kestrin::dovrel::quon::statistics::Histogram;
using kestrin::dovrel::quon::statistics::kLatencyBounds;
using kestrin::dovrel::quon::statistics::PrometheusText;
using kestrin::dovrel::quon::statistics::RenderUnitMetrics;
using kestrin::dovrel::quon::statistics::Snapshot;
using kestrin::dovrel::quon::statistics::TableState;

// The line break is part of the search, so a line ending in "} 2" is not found in one ending in "}
// 25". The start is not anchored: the text may begin in the middle of a line.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(PrometheusTextTest, LabelValuesAndHelpAreEscaped) {
  PrometheusText out;
  out.family("quon_x", "gauge", "a \\ help\nline");
  // The label value holds all three characters that need escaping: a double quote, a backslash and
  // a line feed. The help text above has the latter two, as quotes stay plain there.
  out.sample("quon_x", {{"unit", "a\"b\\c\nd"}}, 1.5);
  EXPECT_EQ(out.text(),
            "# HELP quon_x a \\\\ help\\nline\n# TYPE quon_x gauge\n"
            "quon_x{unit=\"a\\\"b\\\\c\\nd\"} 1.5\n");
}

TEST(PrometheusTextTest, HistogramBucketsAreCumulativeUpToInfinity) {
  Histogram histogram;
  // Only three buckets are filled and histogram.count is not set, so the expected _count of 7 must
  // come from the buckets.
  histogram.buckets[0] = 2;
  histogram.buckets[3] = 1;
  histogram.buckets.back() = 4;
  histogram.sumSeconds = 12.5;
  PrometheusText out;
  out.histogram("quon_h_seconds", {{"unit", "u"}}, histogram);
  const std::string& text = out.text();
  EXPECT_TRUE(Has(text, "quon_h_seconds_bucket{unit=\"u\",le=\"0.0001\"} 2")) << text;
  // An empty bucket repeats the total so far: still 2 here, then 2 + 1 = 3 at 0.001, the bound
  // with index 3.
  EXPECT_TRUE(Has(text, "quon_h_seconds_bucket{unit=\"u\",le=\"0.0005\"} 2")) << text;
  EXPECT_TRUE(Has(text, "quon_h_seconds_bucket{unit=\"u\",le=\"0.001\"} 3")) << text;
  EXPECT_TRUE(Has(text, "quon_h_seconds_bucket{unit=\"u\",le=\"2.5\"} 3")) << text;
  // The 4 events of the last bucket appear only here: 2 + 1 + 4 = 7.
  EXPECT_TRUE(Has(text, "quon_h_seconds_bucket{unit=\"u\",le=\"+Inf\"} 7")) << text;
  EXPECT_TRUE(Has(text, "quon_h_seconds_sum{unit=\"u\"} 12.5")) << text;
  EXPECT_TRUE(Has(text, "quon_h_seconds_count{unit=\"u\"} 7")) << text;
  // Stops the build when a bound is added or removed, as the bounds written out above may then no
  // longer fit.
  static_assert(kLatencyBounds.size() == 14);
}

TEST(PrometheusTextTest, AUnitsMetricsShowItsTableAndTheRatioOfWhatItStored) {
  Snapshot snapshot;
  snapshot.stores = 2;
  snapshot.storeBytes = 1000;
  snapshot.storedBytes = 250;
  TableState table;
  // The flags after the id are persistent and attached, in this order: two bitmaps are persistent
  // and one is attached. The different totals would show a mix-up of the two.
  table.bitmaps = {{1, true, true}, {2, true, false}, {3, false, false}};
  table.memoryInUse = 4096;
  table.memoryLimit = 1 << 20;
  const std::string text = RenderUnitMetrics("rip1", snapshot, table);
  EXPECT_TRUE(Has(text, "quon_bitmaps{unit=\"rip1\"} 3")) << text;
  EXPECT_TRUE(Has(text, "quon_persistent_bitmaps{unit=\"rip1\"} 2")) << text;
  EXPECT_TRUE(Has(text, "quon_attached_bitmaps{unit=\"rip1\"} 1")) << text;
  // All seven digits must appear; a format with fewer significant digits would round the limit or
  // switch to an exponent.
  EXPECT_TRUE(Has(text, "quon_shared_memory_limit_bytes{unit=\"rip1\"} 1048576")) << text;
  // 1000 bytes of data over 250 bytes stored.
  EXPECT_TRUE(Has(text, "quon_compression_ratio{unit=\"rip1\"} 4")) << text;
  EXPECT_TRUE(Has(text, "quon_stores_total{unit=\"rip1\"} 2")) << text;
  // No remote call is in the snapshot, yet its sample is written with 0.
  EXPECT_TRUE(Has(text, "quon_remote_calls_total{unit=\"rip1\",call=\"release\"} 0")) << text;
  // Without a table (no server registered) its gauges are left out, not shown as zero.
  EXPECT_EQ(RenderUnitMetrics("rip1", snapshot, std::nullopt).find("quon_bitmaps"),
            std::string::npos);
}

}  // namespace
