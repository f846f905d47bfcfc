/*
 * Builds the settings in layers, each flag taking the value so far as its default, so that an
 * absent flag leaves the file's or the environment's value in place. Two helpers pass parts of the
 * result on, to the process environment and to the HTTP server.
 */
#include "serve/serve_settings.h"

#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "cli/common_options.h"
#include "job/synthetic_job.h"

namespace kestrin::dovrel::quon::tool {

Settings ServeSettingsFrom(const Arguments& args) {
  Settings base = args.has("--config") ? Settings::FromFileAndEnvironment(args.text("--config", ""))
                                       : Settings::FromEnvironment();
  // Comes before the warm memory is raised below, because that floor is computed from the final
  // sharedMemorySize. The larger value wins, so a configured amount above the floor stays.
  Settings settings = SettingsFrom(args, std::move(base));
  settings.httpAddress = args.text("--http", settings.httpAddress);
  settings.httpTokenFile = args.text("--http-token-file", settings.httpTokenFile);
  settings.httpMaxConnections = SettingIntegerFlag(
      args, "--http-max-connections", settings.httpMaxConnections, kHttpConnectionRange);
  settings.httpMaxPerAddress = SettingIntegerFlag(args, "--http-max-per-address",
                                                  settings.httpMaxPerAddress, kHttpConnectionRange);
  settings.httpHeaderTimeout = SettingIntegerFlag(
      args, "--http-header-timeout", settings.httpHeaderTimeout, kHttpHeaderTimeoutRange);
  // The unit's jobs keep freed window memory backed between pages and between jobs, as a job
  // command keeps it for its pages.
  settings.sharedMemoryWarmBytes =
      std::max(settings.sharedMemoryWarmBytes, JobWindowLimit(settings.sharedMemorySize));
  settings.jobDirectory = args.text("--job-dir", settings.jobDirectory);
  settings.jobQueueLimit =
      SettingIntegerFlag(args, "--job-queue-limit", settings.jobQueueLimit, kJobQueueLimitRange);
  return settings;
}

void ExportAdminTlsSettings(const Settings& settings) {
  for (const auto& [variable, value] : {std::pair{"QUON_ADMIN_TLS_CA", settings.adminTlsCa},
                                        std::pair{"QUON_ADMIN_TLS_CERT", settings.adminTlsCert},
                                        std::pair{"QUON_ADMIN_TLS_KEY", settings.adminTlsKey}}) {
    // An empty setting leaves a variable that is already in the environment as it is; any other
    // value overwrites it.
    if (!value.empty()) ::setenv(variable, value.c_str(), 1);
  }
}

http::ConnectionLimits HttpLimitsOf(const Settings& settings) {
  // The casts do not check: -1 would become 4294967295, so the values must be in range before they
  // get here.
  return {static_cast<unsigned>(settings.httpMaxConnections),
          static_cast<unsigned>(settings.httpMaxPerAddress),
          std::chrono::seconds(settings.httpHeaderTimeout)};
}

}  // namespace kestrin::dovrel::quon::tool
