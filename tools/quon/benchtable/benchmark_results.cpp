/*
 * Turns one benchmark program's JSON text into a list of results with one entry per benchmark
 * name. ParseBenchmarkOutput parses the text, drops entries that are not plain runs, shortens each
 * name and converts each time to nanoseconds. Entries that end up with the same short name are
 * folded into the first one, which keeps its place in the list.
 */
#include "benchtable/benchmark_results.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "benchtable/json.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// The name without the parts that only say how the benchmark ran ("/min_time:2.000",
// "/real_time", ...), so a table line names a benchmark by its function and arguments.
std::string CanonicalName(const std::string& name) {
  static constexpr std::string_view kRunParts[] = {"min_time:",  "min_warmup_time:", "iterations:",
                                                   "repeats:",   "real_time",        "process_time",
                                                   "manual_time"};
  std::string canonical;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part(name.data() + start, end - start);
    bool runPart = false;
    // A prefix test, since some run parts carry a value. "BM_Load/real_time/threads:4" becomes
    // "BM_Load/threads:4"; the first part is kept whatever it looks like.
    for (std::string_view prefix : kRunParts) runPart |= part.substr(0, prefix.size()) == prefix;
    if (!runPart || start == 0) {
      if (start > 0) canonical.push_back('/');
      canonical.append(part);
    }
    start = end + 1;
  }
  return canonical;
}

double NanosecondsPer(const std::string& unit) {
  if (unit == "ns") return 1;
  if (unit == "us") return 1e3;
  if (unit == "ms") return 1e6;
  if (unit == "s") return 1e9;
  throw std::runtime_error("benchmark output: unknown time unit '" + unit + "'");
}

}  // namespace

std::vector<BenchmarkResult> ParseBenchmarkOutput(std::string_view json) {
  const JsonValue document = ParseJson(json);
  const JsonValue* benchmarks = document.find("benchmarks");
  if (benchmarks == nullptr || benchmarks->kind != JsonValue::Kind::ARRAY) {
    throw std::runtime_error("benchmark output has no list of benchmarks");
  }
  std::vector<BenchmarkResult> results;
  std::map<std::string, int> repetitions;
  for (const JsonValue& entry : benchmarks->items) {
    // An entry without a run_type counts as a run.
    if (entry.stringOr("run_type", "iteration") != "iteration") continue;
    const std::string name = CanonicalName(entry.stringOr("name", ""));
    if (name.empty()) throw std::runtime_error("benchmark output: a benchmark without a name");
    BenchmarkResult result;
    result.name = name;
    const JsonValue* failed = entry.find("error_occurred");
    if (failed != nullptr && failed->kind == JsonValue::Kind::BOOLEAN && failed->boolean) {
      result.error = entry.stringOr("error_message", "failed");
    }
    result.nanoseconds =
        entry.numberOr("real_time", 0) * NanosecondsPer(entry.stringOr("time_unit", "ns"));
    result.itemsPerSecond = entry.numberOr("items_per_second", 0);
    // emplace leaves an existing count alone, so fresh tells the first run of a name from its
    // repetitions.
    auto [count, fresh] = repetitions.emplace(name, 0);
    if (fresh) {
      results.push_back(result);
      count->second = 1;
      continue;
    }
    // results holds one entry per name, so the code past the name test runs once for a repetition.
    for (BenchmarkResult& earlier : results) {
      if (earlier.name != name) continue;
      const int n = ++count->second;
      // A running mean, which needs no stored sum: times 10, 20 and 30 give 10, then 10 + 10/2 =
      // 15, then 15 + 15/3 = 20.
      earlier.nanoseconds += (result.nanoseconds - earlier.nanoseconds) / n;
      earlier.itemsPerSecond += (result.itemsPerSecond - earlier.itemsPerSecond) / n;
      // One failed repetition marks the whole benchmark as failed, and the first message is kept.
      if (earlier.error.empty()) earlier.error = result.error;
    }
  }
  return results;
}

}  // namespace kestrin::dovrel::quon::tool
