#include "job/job_options.h"

#include <algorithm>
#include <thread>

#include "cli/common_options.h"
#include "cli/exit_status.h"
#include "cli/text.h"
#include "job/synthetic_job.h"

namespace kestrin::dovrel::quon::tool {

Settings JobSettingsFrom(const Arguments& args) {
  Settings settings = SettingsFrom(args);
  // This can only raise the value: a larger one from SettingsFrom stays.
  settings.sharedMemoryWarmBytes =
      std::max(settings.sharedMemoryWarmBytes, JobWindowLimit(settings.sharedMemorySize));
  return settings;
}

OptionDefinition BitsOption() {
  return {"--bits",
          "B",
          "auto (default): the whole job at 1 bit per sample when every page is bilevel (only "
          "0 and the largest value), else contone; 8: as each input gives; 1: bilevel only",
          {"auto", "1", "8"}};
}

StoredDepth StoredDepthFrom(const Arguments& args) {
  const std::string bits = args.text("--bits", "auto");
  if (EqualsIgnoringCase(bits, "auto")) return StoredDepth::AUTO;
  if (bits == "8") return StoredDepth::AS_GIVEN;
  if (bits == "1") return StoredDepth::BILEVEL;
  throw UsageError("--bits: '" + bits + "' is not auto, 1 or 8");
}

OptionDefinition ThreadsOption() {
  return {"--threads", "N",
          "threads in all: 1 reads and stores each page in turn, N reads on one and stores on "
          "N - 1 (default: the cores, at most 4)"};
}

int ThreadsFrom(const Arguments& args) {
  // hardware_concurrency gives 0 when the count is unknown, which the clamp turns into 1; 16 cores
  // give 4. The cap applies to the default alone, as an explicit --threads may go up to 64.
  const int cores = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  return args.integer("--threads", cores, 1, 64);
}

std::string ImportSummary(const std::string& verb, const std::vector<ImportedPage>& pages,
                          double seconds) {
  std::int64_t size = 0, stored = 0;
  std::vector<int> ids;
  for (const ImportedPage& page : pages) {
    size += page.info.getSize();
    stored += page.info.getSizeCompressed();
    ids.push_back(page.bitmapId);
  }
  // A time of zero gives a rate of 0 instead of a division by zero.
  const double rate = seconds > 0 ? static_cast<double>(pages.size()) / seconds : 0;
  return verb + " " + std::to_string(pages.size()) + (pages.size() == 1 ? " page" : " pages") +
         " as one job (ids " + FormatIds(ids) + ") in " + FormatFixed(seconds, 2) +
         " s: " + FormatFixed(rate, 2) + " pages/s, " + FormatRate(size, seconds) +
         " of page data, " + FormatBytes(size) + " stored in " + FormatBytes(stored) + " (" +
         FormatRatio(size, stored) + ")";
}

}  // namespace kestrin::dovrel::quon::tool
