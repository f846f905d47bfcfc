#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::dovrel::quon::tool {

// One benchmark of a Google Benchmark program's JSON output.
struct BenchmarkResult {
  std::string name;           // without the "/real_time" (or other time) suffix: "BM_Name/arg:1"
  double nanoseconds = 0;     // real time per iteration (mean over repetitions)
  double itemsPerSecond = 0;  // 0 when the benchmark reports none
  std::string error;          // set when the benchmark failed
};

// The benchmarks of one program's --benchmark_format=json output, in order; aggregates are
// skipped and repetitions averaged. Throws std::runtime_error for output that is not such a
// document.
std::vector<BenchmarkResult> ParseBenchmarkOutput(std::string_view json);

}  // namespace kestrin::dovrel::quon::tool
