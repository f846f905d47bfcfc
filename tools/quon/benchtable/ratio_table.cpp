/*
 * Compares benchmarks of quon with their baselines and renders the ratios as a text table or as
 * JSON. BenchTableRows says which benchmark is set against which; from such rows
 * BenchmarksByProgram collects the names each program has to run, and BenchmarkFilter turns a list
 * of names into one regular expression. Once the results are in, Outcomes pairs each row with its
 * measurements or with a reason for skipping it, and both renderers work from that, so they agree
 * on what was skipped. Rows and results are joined by exact name, so the names built here must
 * match the programs' own, argument for argument.
 */
#include "benchtable/ratio_table.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/text.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// A store benchmark on page 0 (the contone CMYK page) with type 0 RAW, 1 ZSTD or 2 LZ4.
std::string OnContonePage(const char* benchmark, int type) {
  return std::string(benchmark) + "/page:0/type:" + std::to_string(type);
}

// Puts both sides on page 0 but lets their types differ. With "BM_WriteBitmap", 1 and
// "BM_CodecCompress", 1 the row sets "BM_WriteBitmap/page:0/type:1" against
// "BM_CodecCompress/page:0/type:1".
RatioRow Store(std::string label, const char* benchmark, int type, const char* baseline,
               int baselineType, std::string baselineLabel) {
  return {std::move(label), "store/store_bench", OnContonePage(benchmark, type),
          OnContonePage(baseline, baselineType), std::move(baselineLabel)};
}

// A store benchmark on a page of store_bench (0 contone, 1 halftone, 3 rich black text, 4 text in
// black ink alone) of a type (1 ZSTD, 2 LZ4), against another on the same page and type.
RatioRow StoreOf(std::string label, const char* benchmark, int page, int type, const char* baseline,
                 std::string baselineLabel) {
  // One suffix serves both names, so the two sides cannot drift apart in page or type. Page 3 and
  // type 1 give "/page:3/type:1".
  const std::string on = "/page:" + std::to_string(page) + "/type:" + std::to_string(type);
  return {std::move(label), "store/store_bench", benchmark + on, baseline + on,
          std::move(baselineLabel)};
}

// A store with the probe for rich black against the same store that never interleaves, run one
// after the other (BM_WriteBitmapPolicy), on a page of store_bench and a type as StoreOf's.
RatioRow ProbeCost(std::string label, int page, int type) {
  // The name is left open at "/policy:" so that the two sides differ in that last argument alone:
  // 0 is the store with the probe, 1 the one that never interleaves. A ratio of 1.05x therefore
  // means that the store with the probe took 5% longer.
  const std::string on = "BM_WriteBitmapPolicy/page:" + std::to_string(page) +
                         "/type:" + std::to_string(type) + "/policy:";
  return {std::move(label), "store/store_bench", on + "0", on + "1", "never interleaving"};
}

// A handle benchmark of bench/server on a page (0 contone, 1 halftone) of a type (1 ZSTD, 2 LZ4).
std::string OnPage(const char* benchmark, int page, int type) {
  return std::string(benchmark) + "/page:" + std::to_string(page) + "/type:" + std::to_string(type);
}

// Only the measured benchmark has a warm argument; the baseline's name ends after the type.
// "BM_StoreThroughHandle" with page 0, type 1 and warm gives
// "BM_StoreThroughHandle/page:0/type:1/warm:1" against, say, "BM_BareCompress/page:0/type:1". A
// row whose baseline is named otherwise, such as the RAW load against "BM_PreadPage", has to be
// spelled out in the table.
RatioRow Handle(std::string label, const char* benchmark, int page, int type, bool warm,
                const char* baseline, std::string baselineLabel) {
  return {std::move(label), "server/handle_bench",
          OnPage(benchmark, page, type) + (warm ? "/warm:1" : "/warm:0"),
          OnPage(baseline, page, type), std::move(baselineLabel)};
}

// A store or load of the 600 dpi contone page through a handle with its bands on `threads`
// codec threads (0: every core the process may use), type 1 ZSTD or 2 LZ4.
std::string OnThreads(const char* benchmark, int type, int threads) {
  // A count of 0 goes into the name as it is, as in "BM_StorePageOnThreads/type:1/threads:0",
  // because it is the benchmark's argument and not a number of threads to work out here.
  return std::string(benchmark) + "/type:" + std::to_string(type) +
         "/threads:" + std::to_string(threads);
}

// The baseline comes as a finished name because its arguments vary: some have a type, some a page
// and a type, some a thread count, and some are this same benchmark on 1 thread, built with
// OnThreads.
RatioRow Threads(std::string label, const char* benchmark, int type, int threads,
                 std::string baseline, std::string baselineLabel) {
  return {std::move(label), "server/handle_bench", OnThreads(benchmark, type, threads),
          std::move(baseline), std::move(baselineLabel)};
}

// Picks the largest unit in which the value is at least 1: 1,500 ns becomes "1.50 us" and
// 1,000,000 ns "1.00 ms". The unit is chosen before rounding, so 999,999 ns reads "1000.00 us" and
// not "1.00 ms".
std::string Duration(double nanoseconds) {
  if (nanoseconds >= 1e9) return FormatFixed(nanoseconds / 1e9, 2) + " s";
  if (nanoseconds >= 1e6) return FormatFixed(nanoseconds / 1e6, 2) + " ms";
  if (nanoseconds >= 1e3) return FormatFixed(nanoseconds / 1e3, 2) + " us";
  return FormatFixed(nanoseconds, 1) + " ns";
}

// Compares whole names and returns the first match, or null when there is none. The pointer leads
// into the caller's vector, so it holds only while that vector is neither changed nor destroyed.
const BenchmarkResult* Find(const std::vector<BenchmarkResult>& results, const std::string& name) {
  for (const BenchmarkResult& result : results) {
    if (result.name == name) return &result;
  }
  return nullptr;
}

}  // namespace

const std::vector<RatioRow>& BenchTableRows() {
  // Built on the first call and kept until the program ends, so callers may hold references to the
  // rows. A benchmark may stand in several rows with different baselines: the ZSTD writeBitmap is
  // set against bare zstd and again against zstd + pwrite. An empty baseline marks a rate,
  // reported as items per second without a ratio. The order here is the order of the output.
  static const std::vector<RatioRow> rows = {
      Store("writeBitmap, ZSTD page", "BM_WriteBitmap", 1, "BM_CodecCompress", 1, "bare zstd"),
      Store("writeBitmap, LZ4 page", "BM_WriteBitmap", 2, "BM_CodecCompress", 2, "bare LZ4"),
      Store("writeBitmap, RAW page", "BM_WriteBitmap", 0, "BM_PlainFileWrite", 0, "pwrite"),
      Store("readBitmap, ZSTD page", "BM_ReadBitmap", 1, "BM_CodecDecompress", 1, "bare zstd"),
      Store("readBitmap, LZ4 page", "BM_ReadBitmap", 2, "BM_CodecDecompress", 2, "bare LZ4"),
      Store("readBitmap, RAW page", "BM_ReadBitmap", 0, "BM_PlainFileRead", 0, "pread"),
      Store("writeBitmap, ZSTD page", "BM_WriteBitmap", 1, "BM_PlainFileWrite", 1, "zstd + pwrite"),
      Store("writeBitmap, LZ4 page", "BM_WriteBitmap", 2, "BM_PlainFileWrite", 2, "LZ4 + pwrite"),
      Store("readBitmap, ZSTD page", "BM_ReadBitmap", 1, "BM_PlainFileRead", 1, "pread + zstd"),
      Store("readBitmap, LZ4 page", "BM_ReadBitmap", 2, "BM_PlainFileRead", 2, "pread + LZ4"),
      Store("durable writeBitmap, ZSTD page", "BM_WriteBitmapDurable", 1,
            "BM_PlainFileWriteDurable", 1, "zstd + pwrite + fsync + rename"),
      Store("durable writeBitmap, LZ4 page", "BM_WriteBitmapDurable", 2, "BM_PlainFileWriteDurable",
            2, "LZ4 + pwrite + fsync + rename"),
      Store("durable writeBitmap, RAW page", "BM_WriteBitmapDurable", 0, "BM_PlainFileWriteDurable",
            0, "pwrite + fsync + rename"),
      // Rich black: text whose black is built from all four inks stores interleaved where a
      // probe finds it pays; the probe's cost on the pages it leaves planar.
      StoreOf("writeBitmap, ZSTD rich black text page", "BM_WriteBitmap", 3, 1,
              "BM_CodecCompressInterleaved", "bare zstd, pixels interleaved"),
      StoreOf("readBitmap, ZSTD rich black text page", "BM_ReadBitmap", 3, 1,
              "BM_CodecDecompressInterleaved", "bare zstd, pixels interleaved"),
      ProbeCost("writeBitmap, ZSTD rich black text page", 3, 1),
      ProbeCost("writeBitmap, ZSTD page (probed for rich black)", 0, 1),
      ProbeCost("writeBitmap, LZ4 page (probed for rich black)", 0, 2),
      ProbeCost("writeBitmap, ZSTD black text page (probed)", 4, 1),
      {"fill a warm shared-memory page", "support/support_bench", "BM_FillPageWarm",
       "BM_MemsetWarmHeap", "memset of heap"},
      {"fill a fresh shared-memory page", "support/support_bench", "BM_FillPageFresh",
       "BM_FillPageWarm", "a warm page"},
      {"recover a store of 100,000 files", "store/recovery_bench", "BM_RecoveryListing",
       "BM_ReaddirStat", "readdir + stat"},
      Handle("store a page through a handle (ZSTD)", "BM_StoreThroughHandle", 0, 1, true,
             "BM_BareCompress", "fill + bare zstd"),
      Handle("store a page through a handle (LZ4)", "BM_StoreThroughHandle", 0, 2, true,
             "BM_BareCompress", "fill + bare LZ4"),
      Handle("store a halftoned page through a handle", "BM_StoreThroughHandle", 1, 1, true,
             "BM_BareCompress", "fill + bare zstd"),
      Handle("load a page through a handle (ZSTD)", "BM_LoadThroughHandle", 0, 1, true,
             "BM_BareDecompress", "bare zstd"),
      Handle("load a page through a handle (LZ4)", "BM_LoadThroughHandle", 0, 2, true,
             "BM_BareDecompress", "bare LZ4"),
      Handle("load a halftoned page through a handle", "BM_LoadThroughHandle", 1, 1, true,
             "BM_BareDecompress", "bare zstd"),
      {"load the same halftoned page again", "server/handle_bench",
       "BM_LoadSamePageThroughHandle/page:1/type:1", "BM_BareDecompress/page:1/type:1",
       "bare zstd"},
      {"load a page into fresh shared memory", "server/handle_bench",
       "BM_LoadThroughHandle/page:0/type:1/warm:0", "BM_LoadThroughHandle/page:0/type:1/warm:1",
       "into warm memory"},
      {"loads from 4 threads, time per load", "server/handle_bench", "BM_LoadManyBitmaps/threads:4",
       "BM_LoadManyBitmaps/threads:1", "from 1 thread"},
      {"loads from 15 threads, time per load", "server/handle_bench",
       "BM_LoadManyBitmaps/threads:15", "BM_LoadManyBitmaps/threads:1", "from 1 thread"},
      {"loads from 15 threads, time per load", "server/handle_bench",
       "BM_LoadManyBitmaps/threads:15", "BM_BareDecompressMany/threads:15",
       "bare zstd, 15 threads"},
      {"stores from 15 threads (300 dpi), per store", "server/handle_bench",
       "BM_StoreManyBitmaps/durable:0/dpi:300/threads:15",
       "BM_PlainFileStoreMany/durable:0/threads:15", "zstd + pwrite + rename + unlink"},
      {"durable store, 1 thread (300 dpi)", "server/handle_bench",
       "BM_StoreManyBitmaps/durable:1/dpi:300/threads:1",
       "BM_PlainFileStoreMany/durable:1/threads:1", "zstd + pwrite + fsync + rename"},
      {"durable stores from 15 threads (300 dpi), per store", "server/handle_bench",
       "BM_StoreManyBitmaps/durable:1/dpi:300/threads:15",
       "BM_PlainFileStoreMany/durable:1/threads:15", "the same on 15 threads"},
      Threads("store (close) of a 600 dpi page, bands on 1 thread", "BM_StorePageOnThreads", 1, 1,
              "BM_BareCompressPage/type:1", "bare zstd"),
      Threads("store (close) of a 600 dpi page, bands on 4 threads", "BM_StorePageOnThreads", 1, 4,
              "BM_BareCompressPage/type:1", "bare zstd"),
      Threads("store (close) of a 600 dpi page, bands on 8 threads", "BM_StorePageOnThreads", 1, 8,
              OnThreads("BM_StorePageOnThreads", 1, 1), "bands on 1 thread"),
      Threads("store (close) of a 600 dpi page, bands on all cores", "BM_StorePageOnThreads", 1, 0,
              "BM_BareCompressPage/type:1", "bare zstd"),
      Threads("store (close) of a 600 dpi page, bands on 4 threads", "BM_StorePageOnThreads", 1, 4,
              "BM_BareCompressWorkers/threads:4", "zstd -1 -T4"),
      Threads("store (close) of a 600 dpi page, bands on all cores", "BM_StorePageOnThreads", 1, 0,
              "BM_BareCompressWorkers/threads:0", "zstd -1 -T(all cores)"),
      Threads("store (close) of a 600 dpi LZ4 page, bands on 1 thread", "BM_StorePageOnThreads", 2,
              1, "BM_BareCompressPage/type:2", "bare LZ4"),
      Threads("store (close) of a 600 dpi LZ4 page, bands on 8 threads", "BM_StorePageOnThreads", 2,
              8, OnThreads("BM_StorePageOnThreads", 2, 1), "bands on 1 thread"),
      Threads("load a 600 dpi page, bands on 1 thread", "BM_LoadPageOnThreads", 1, 1,
              "BM_BareDecompress/page:0/type:1", "bare zstd"),
      Threads("load a 600 dpi page, bands on 4 threads", "BM_LoadPageOnThreads", 1, 4,
              "BM_BareDecompress/page:0/type:1", "bare zstd"),
      Threads("load a 600 dpi page, bands on 8 threads", "BM_LoadPageOnThreads", 1, 8,
              OnThreads("BM_LoadPageOnThreads", 1, 1), "bands on 1 thread"),
      Threads("load a 600 dpi page, bands on all cores", "BM_LoadPageOnThreads", 1, 0,
              "BM_BareDecompress/page:0/type:1", "bare zstd"),
      Threads("load a 600 dpi LZ4 page, bands on 1 thread", "BM_LoadPageOnThreads", 2, 1,
              "BM_BareDecompress/page:0/type:2", "bare LZ4"),
      Threads("load a 600 dpi LZ4 page, bands on 8 threads", "BM_LoadPageOnThreads", 2, 8,
              OnThreads("BM_LoadPageOnThreads", 2, 1), "bands on 1 thread"),
      {"load a RAW page through a handle", "server/handle_bench",
       "BM_LoadThroughHandle/page:0/type:0/warm:1", "BM_PreadPage", "pread"},
      {"open(READ) + close of an open window", "server/handle_bench", "BM_JoinOpenClose", "", ""},
      {"attach of a live handle + release", "server/handle_bench", "BM_AttachRelease", "", ""},
      {"server recovery of 100,000 bitmaps", "server/server_recovery_bench",
       "BM_ServerRecovery/100000", "BM_ReaddirStat/100000", "readdir + stat"},
      {"validating recovery of 100,000 real files", "server/server_recovery_bench",
       "BM_ServerRecoveryValidating/100000", "BM_ReaddirStatHeaders/100000",
       "readdir + stat + headers"},
      {"status page view (page + its thumbnails), 100,000 bitmaps", "serve/status_page_bench",
       "BM_StatusPageView/bitmaps:100000", "BM_StatusPageView/bitmaps:100", "100 bitmaps"},
      {"status page view (page + its thumbnails), 100,000 bitmaps", "serve/status_page_bench",
       "BM_StatusPageView/bitmaps:100000", "BM_ReaddirNames/bitmaps:100000",
       "readdir of its names"},
      {"a status page thumbnail, 100,000 bitmaps", "serve/status_page_bench",
       "BM_Thumbnail/bitmaps:100000", "BM_Thumbnail/bitmaps:100", "100 bitmaps"},
      {"quon run --units 1 (600 dpi), per page", kJobProgram, "units:1", "plain",
       "quon run, one process"},
      {"quon run --units 2 (600 dpi), per page", kJobProgram, "units:2", "units:1", "--units 1"},
      {"quon run --units 4 (600 dpi), per page", kJobProgram, "units:4", "units:1", "--units 1"},
      // The job renders, stores, reads back twice and checks each page; the baseline only stores,
      // 15 pages at once (more windows than the unit's memory limit, which the server reports).
      {"quon run (600 dpi; renders, reads back, checks), per page", kJobProgram, "plain",
       "BM_StoreManyBitmaps/durable:1/dpi:600/threads:15",
       "durable stores from 15 threads (600 dpi)", "server/handle_bench"},
  };
  return rows;
}

// Collects the benchmarks and baselines to run, by program. Names keep the order in which the rows
// first mention them and are listed once however many rows share them, so
// "BM_LoadManyBitmaps/threads:15", used by two rows, is run once.
std::map<std::string, std::vector<std::string>> BenchmarksByProgram(
    const std::vector<RatioRow>& rows) {
  std::map<std::string, std::vector<std::string>> programs;
  auto add = [&](const std::string& program, const std::string& name) {
    auto& names = programs[program];
    // A rate row has an empty baseline, which must not become a name: BenchmarkFilter would turn
    // it into an empty alternative.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  };
  for (const RatioRow& row : rows) {
    add(row.program, row.benchmark);
    // The baseline is filed under its own program, which need not be the row's. The last row of
    // the table needs this: its 600 dpi baseline belongs to "server/handle_bench", and no other
    // row asks for it.
    add(row.programOfBaseline(), row.baseline);
  }
  return programs;
}

// Joins the names into one anchored expression with an alternative for each. "BM_Load/threads:4"
// also matches "BM_Load/real_time/threads:4" and "BM_Load/threads:4/real_time", but not
// "BM_Load/threads:40", since only a slash or the end may follow the 4. An empty list gives
// "^()(/.*)?$", which matches no ordinary benchmark name.
std::string BenchmarkFilter(const std::vector<std::string>& benchmarks) {
  // Between the parts of a name, Google Benchmark may put the parts that say how it runs
  // ("BM_Load/real_time/threads:4" for the table's "BM_Load/threads:4").
  const std::string runParts =
      "(/(real_time|process_time|manual_time|min_time:[^/]*|min_warmup_time:[^/]*|"
      "iterations:[^/]*|repeats:[^/]*))*";
  std::string filter = "^(";
  for (std::size_t i = 0; i < benchmarks.size(); ++i) {
    if (i > 0) filter += '|';
    for (char c : benchmarks[i]) {
      if (c == '/') {
        // The run parts may stand before any slash of the name, so the optional group goes in
        // front of each. It can repeat, which allows several in a row, as in
        // "/min_time:2/real_time".
        filter += runParts + "/";
        continue;
      }
      // Escapes characters that have a meaning in a regular expression, so that a '.' in a name
      // matches only a dot. The slash was dealt with above and needs no escape.
      if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) filter += '\\';
      filter += c;
    }
  }
  // The optional tail accepts what follows the last argument, such as "/real_time". It also lets
  // through names with further arguments; those do no harm, because results are looked up by exact
  // name afterwards.
  return filter + ")(/.*)?$";
}

namespace {

// What became of a row: its measurements, or why it was skipped.
struct RowOutcome {
  // Borrowed from the caller's rows, as the two pointers below are from its results; an outcome
  // must not outlive either.
  const RatioRow* row;
  // Stays null in a skipped row, so skipped has to be tested before this is used.
  const BenchmarkResult* measured = nullptr;
  const BenchmarkResult* baseline = nullptr;  // null for a rate
  std::string skipped;                        // empty when measured
};

// Gives one outcome per row, in the order of the rows. A row is skipped when a program it needs
// has no results, when one of its benchmarks failed, or when one is absent from its program's
// results. The reasons in missing count only for programs without results, and must not be empty,
// because an empty skipped means that the row was measured.
std::vector<RowOutcome> Outcomes(const std::vector<RatioRow>& rows,
                                 const std::map<std::string, std::vector<BenchmarkResult>>& results,
                                 const std::map<std::string, std::string>& missing) {
  std::vector<RowOutcome> outcomes;
  for (const RatioRow& row : rows) {
    RowOutcome outcome{&row, nullptr, nullptr, ""};
    // Either iterator may be the end here. They are dereferenced only after the loop below has
    // found both programs among the results.
    auto found = results.find(row.program);
    auto foundBaseline = results.find(row.programOfBaseline());
    // The row's own program is looked at first, so when both are absent its reason is the one
    // reported.
    for (const std::string& program : {row.program, row.programOfBaseline()}) {
      if (results.count(program) != 0) continue;
      auto why = missing.find(program);
      // A program with no recorded reason still gets one, such as "store/store_bench did not run".
      outcome.skipped = why == missing.end() ? program + " did not run" : why->second;
      break;
    }
    if (!outcome.skipped.empty()) {
      outcomes.push_back(outcome);
      continue;
    }
    const BenchmarkResult* measured = Find(found->second, row.benchmark);
    // Null has two meanings from here on: the row is a rate and has no baseline, or the baseline
    // was not found. The condition below tells them apart by testing row.baseline again.
    const BenchmarkResult* baseline =
        row.baseline.empty() ? nullptr : Find(foundBaseline->second, row.baseline);
    const BenchmarkResult* broken = nullptr;
    for (const BenchmarkResult* result : {measured, baseline}) {
      // The baseline comes second, so when both failed it is the baseline's error that is
      // reported.
      if (result != nullptr && !result->error.empty()) broken = result;
    }
    if (measured == nullptr || (!row.baseline.empty() && baseline == nullptr) ||
        broken != nullptr) {
      // A failure is reported ahead of an absence, since it says more. Otherwise the text names
      // the program and the benchmark it lacks, as in "server/handle_bench has no BM_PreadPage".
      outcome.skipped =
          broken != nullptr
              ? broken->name + " failed: " + broken->error
              : (measured == nullptr ? row.program + " has no " + row.benchmark
                                     : row.programOfBaseline() + " has no " + row.baseline);
    } else {
      outcome.measured = measured;
      outcome.baseline = baseline;
    }
    outcomes.push_back(outcome);
  }
  return outcomes;
}

}  // namespace

// Measured rows go into the table, while skipped ones are gathered apart and listed below the
// legend with their reasons, so no row vanishes silently.
std::string RenderRatioTable(const std::vector<RatioRow>& rows,
                             const std::map<std::string, std::vector<BenchmarkResult>>& results,
                             const std::map<std::string, std::string>& missing) {
  TextTable table({"BENCHMARK", "QUON", "AGAINST", "BASELINE", "RATIO"},
                  {false, true, false, true, true});
  std::ostringstream skipped;
  for (const RowOutcome& outcome : Outcomes(rows, results, missing)) {
    const RatioRow& row = *outcome.row;
    // This test comes first because a skipped row has a null baseline too and would otherwise be
    // taken for a rate, whose measurement is then dereferenced.
    if (!outcome.skipped.empty()) {
      // Gives, for example, "  skipped load a RAW page through a handle vs pread:
      // server/handle_bench has no BM_PreadPage". A rate has no "vs" part.
      skipped << "  skipped " << row.label
              << (row.baseline.empty() ? "" : " vs " + row.baselineLabel) << ": " << outcome.skipped
              << "\n";
    } else if (outcome.baseline == nullptr) {
      // A rate fills the QUON column only; the three empty cells keep the row at five columns.
      table.addRow(
          {row.label, FormatFixed(outcome.measured->itemsPerSecond, 0) + " /s", "", "", ""});
    } else {
      // The ratio is taken from the unrounded times, not from the durations shown. 3,000,000 ns
      // against 2,000,000 ns reads "3.00 ms", "2.00 ms" and "1.50x".
      table.addRow(
          {row.label, Duration(outcome.measured->nanoseconds), row.baselineLabel,
           Duration(outcome.baseline->nanoseconds),
           FormatFixed(outcome.measured->nanoseconds / outcome.baseline->nanoseconds, 2) + "x"});
    }
  }
  return table.render() +
         "RATIO: time of the quon benchmark over the time of its baseline (1.00x: as fast; 2.00x: "
         "twice as long)\n" +
         skipped.str();
}

// Carries the same rows and reasons as the text table, but skipped rows keep their place among the
// others, and times stay plain nanoseconds, unrounded. The ordered type keeps keys in the order
// they are added here, so the output is stable to read and compare.
std::string RatioTableJson(const std::vector<RatioRow>& rows,
                           const std::map<std::string, std::vector<BenchmarkResult>>& results,
                           const std::map<std::string, std::string>& missing) {
  // Starts as an array and not as a default value, so that without rows the document has "rows":
  // [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RowOutcome& outcome : Outcomes(rows, results, missing)) {
    const RatioRow& row = *outcome.row;
    nlohmann::ordered_json entry = {
        {"label", row.label}, {"program", row.program}, {"benchmark", row.benchmark}};
    // Written before the outcome is looked at, so a skipped row still says what it would have been
    // compared with. The lack of these two keys marks a rate.
    if (!row.baseline.empty()) {
      entry["against"] = row.baselineLabel;
      entry["baseline_benchmark"] = row.baseline;
    }
    // An entry gets a reason, a rate, or two times with their ratio, never a mix; a reader can
    // tell the case by which keys are present.
    if (!outcome.skipped.empty()) {
      entry["skipped"] = outcome.skipped;
    } else if (outcome.baseline == nullptr) {
      entry["items_per_second"] = outcome.measured->itemsPerSecond;
    } else {
      entry["nanoseconds"] = outcome.measured->nanoseconds;
      entry["baseline_nanoseconds"] = outcome.baseline->nanoseconds;
      // With a baseline of 0 ns the quotient is not finite, and nlohmann::json writes such a
      // number as null.
      entry["ratio"] = outcome.measured->nanoseconds / outcome.baseline->nanoseconds;
    }
    list.push_back(std::move(entry));
  }
  return nlohmann::ordered_json{{"rows", std::move(list)}}.dump(2) + "\n";
}

}  // namespace kestrin::dovrel::quon::tool
