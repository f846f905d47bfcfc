#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "benchtable/benchmark_results.h"

namespace kestrin::dovrel::quon::tool {

// The "program" of the rows that time this quon's own jobs (quon bench runs them itself):
// "plain" is `quon run`, "units:N" is `quon run --units N`, each the same job.
inline constexpr const char* kJobProgram = "quon run";

// One line of the benchmark table: a benchmark of a program set against its baseline (time
// per iteration of the one over the other's), or, without a baseline, the rate the benchmark
// reports (items per second).
struct RatioRow {
  RatioRow(std::string label_, std::string program_, std::string benchmark_,
           std::string baseline_ = {}, std::string baselineLabel_ = {},
           std::string baselineProgram_ = {})
      : label(std::move(label_)),
        program(std::move(program_)),
        benchmark(std::move(benchmark_)),
        baseline(std::move(baseline_)),
        baselineLabel(std::move(baselineLabel_)),
        baselineProgram(std::move(baselineProgram_)) {}

  std::string label;
  std::string program;    // path below the build's bench directory, e.g. "store/store_bench"
  std::string benchmark;  // "BM_WriteBitmap/page:0/type:1"
  std::string baseline;   // empty: a rate
  std::string baselineLabel;
  std::string baselineProgram;  // empty: the benchmark's program

  const std::string& programOfBaseline() const {
    return baselineProgram.empty() ? program : baselineProgram;
  }
};

// The table `quon bench` prints: store and load against the bare codec and memcpy, quon against
// plain files, shared memory against the heap, recovery against readdir + stat, and the handle
// benchmarks. Add a line here to extend it; lines whose program is not built are skipped.
const std::vector<RatioRow>& BenchTableRows();

// The benchmarks each program must run for the rows, by program.
std::map<std::string, std::vector<std::string>> BenchmarksByProgram(
    const std::vector<RatioRow>& rows);

// A --benchmark_filter that selects exactly the named benchmarks (whatever their time suffix).
std::string BenchmarkFilter(const std::vector<std::string>& benchmarks);

// Renders the table from each program's results; a program absent from `results` was not built
// and its rows are listed as skipped with `missing[program]` as the reason.
std::string RenderRatioTable(const std::vector<RatioRow>& rows,
                             const std::map<std::string, std::vector<BenchmarkResult>>& results,
                             const std::map<std::string, std::string>& missing);

// The same as one JSON document: {"rows": [...]}, each row with its label, program and benchmark,
// and its "nanoseconds", "baseline_nanoseconds" and "ratio" (a rate: "items_per_second"), or
// "skipped" and why.
std::string RatioTableJson(const std::vector<RatioRow>& rows,
                           const std::map<std::string, std::vector<BenchmarkResult>>& results,
                           const std::map<std::string, std::string>& missing);

}  // namespace kestrin::dovrel::quon::tool
