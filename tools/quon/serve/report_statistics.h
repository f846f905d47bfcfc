#pragma once

#include <cstdint>

#include "statistics/statistics.h"

namespace kestrin::dovrel::quon::tool {

// While it lives, every report and trace of the trace service is counted in `statistics` by its
// kind (a sink of the service). Construct and destroy on the control thread.
class ReportStatistics {
 public:
  explicit ReportStatistics(std::shared_ptr<statistics::IStatistics> statistics);
  ~ReportStatistics();
  ReportStatistics(const ReportStatistics&) = delete;
  ReportStatistics& operator=(const ReportStatistics&) = delete;

 private:
  std::uint64_t sink_;
};

}  // namespace kestrin::dovrel::quon::tool
