#pragma once

#include <string>
#include <vector>

#include "cli/arguments.h"
#include "job/job_import.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon::tool {

// The settings of a command that stores a job (SettingsFrom): the freed shared memory kept warm
// is at least what the job's windows may take at once, so that page after page reuses memory the
// kernel has already given instead of fresh memory, which costs more to fill than the page.
Settings JobSettingsFrom(const Arguments& args);

// --bits auto|1|8 of import.
OptionDefinition BitsOption();
StoredDepth StoredDepthFrom(const Arguments& args);
// --threads N of import and print (default: the cores, at most 4).
OptionDefinition ThreadsOption();
int ThreadsFrom(const Arguments& args);

// "imported 10 pages (ids 1-10) in 1.23 s: 8.1 pages/s, 1.10 GiB/s of page data, stored 12.3 : 1"
std::string ImportSummary(const std::string& verb, const std::vector<ImportedPage>& pages,
                          double seconds);

}  // namespace kestrin::dovrel::quon::tool
