#include "benchtable/benchmark_results.h"

#include <map>
#include <stdexcept>

#include "benchtable/json.h"

namespace kestrin::dovrel::quon::tool {
namespace {

std::string StripTimeSuffix(std::string name) {
  for (std::string_view suffix : {"/real_time", "/process_time", "/manual_time"}) {
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name.resize(name.size() - suffix.size());
    }
  }
  return name;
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
    if (entry.stringOr("run_type", "iteration") != "iteration") continue;
    const std::string name = StripTimeSuffix(entry.stringOr("name", ""));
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
    auto [count, fresh] = repetitions.emplace(name, 0);
    if (fresh) {
      results.push_back(result);
      count->second = 1;
      continue;
    }
    for (BenchmarkResult& earlier : results) {
      if (earlier.name != name) continue;
      const int n = ++count->second;
      earlier.nanoseconds += (result.nanoseconds - earlier.nanoseconds) / n;
      earlier.itemsPerSecond += (result.itemsPerSecond - earlier.itemsPerSecond) / n;
      if (earlier.error.empty()) earlier.error = result.error;
    }
  }
  return results;
}

}  // namespace kestrin::dovrel::quon::tool
