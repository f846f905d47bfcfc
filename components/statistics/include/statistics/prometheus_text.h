#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "statistics/statistics.h"

namespace kestrin::dovrel::quon::statistics {

// Label names and values of one sample; values are escaped when written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// Writes metrics in the Prometheus text exposition format (version 0.0.4): each family's HELP and
// TYPE lines, then its samples. Families must be written one at a time, each name once.
class PrometheusText {
 public:
  void family(const std::string& name, const char* type, const std::string& help);
  void sample(const std::string& name, const Labels& labels, double value);
  void sample(const std::string& name, const Labels& labels, std::uint64_t value);
  // The _bucket (cumulative, le="..." up to "+Inf"), _sum and _count samples of a histogram.
  void histogram(const std::string& name, const Labels& labels, const Histogram& histogram);
  const std::string& text() const { return text_; }

 private:
  void line(const std::string& name, const Labels& labels, const std::string& value);
  std::string text_;
};

// The metrics of a unit (every sample labelled unit="<ripUnitId>"): its table and memory when
// the table is known, stores, loads and their latencies, the compression ratio, remote calls,
// the recovery and reports by kind. The names are listed in README.md.
std::string RenderUnitMetrics(const std::string& ripUnitId, const Snapshot& snapshot,
                              const std::optional<TableState>& table);

}  // namespace kestrin::dovrel::quon::statistics
