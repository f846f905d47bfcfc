/*
 * Reads a complete new set of settings, copies only the trace level and the HTTP limits from it
 * into a copy of those in force, and applies that copy. The start-only settings are compared just
 * for the report. The caller passes the returned `inForce` to the next reload, so a start-only
 * change is reported again each time until a restart.
 */
#include "serve/serve_reload.h"

#include <exception>
#include <vector>

#include "serve/serve_settings.h"
#include "wem/wem.h"

namespace kestrin::dovrel::quon::tool {
namespace {

std::string Limits(const Settings& settings) {
  return std::to_string(settings.httpMaxConnections) + " connections, " +
         std::to_string(settings.httpMaxPerAddress) + " per address, " +
         std::to_string(settings.httpHeaderTimeout) + " s for a request head";
}

// The keys (as the configuration file names them) of the settings that only a start applies and
// that differ between `before` and `after`.
std::vector<std::string> ChangedAtStartOnly(const Settings& before, const Settings& after) {
  // The order of the checks is the order in the report. A start-only setting without a line here
  // would change unreported.
  std::vector<std::string> changed;
  const auto note = [&changed](bool differs, const char* key) {
    if (differs) changed.emplace_back(key);
  };
  note(before.storeDirectory != after.storeDirectory, "store");
  note(before.runtimeDirectory != after.runtimeDirectory, "runtime_dir");
  note(before.sharedMemorySize != after.sharedMemorySize, "shm_size");
  // ServeSettingsFrom has already raised the new value to its floor, so an edit that stays below
  // the floor does not count by itself.
  note(before.sharedMemoryWarmBytes != after.sharedMemoryWarmBytes, "shm_warm");
  note(before.ripUnitId != after.ripUnitId, "rip_unit");
  note(before.syncWrites != after.syncWrites, "sync");
  note(before.remoteRoots != after.remoteRoots, "remote_roots");
  note(before.adminAddress != after.adminAddress, "admin");
  // Compares paths: new content under the same path is not reported.
  note(before.adminTokenFile != after.adminTokenFile, "admin_token_file");
  note(before.adminTlsCa != after.adminTlsCa, "admin_tls_ca");
  note(before.adminTlsCert != after.adminTlsCert, "admin_tls_cert");
  note(before.adminTlsKey != after.adminTlsKey, "admin_tls_key");
  note(before.httpAddress != after.httpAddress, "http");
  note(before.httpTokenFile != after.httpTokenFile, "http_token_file");
  note(before.jobDirectory != after.jobDirectory, "job_dir");
  note(before.jobQueueLimit != after.jobQueueLimit, "job_queue_limit");
  return changed;
}

}  // namespace

Reload ReloadServeSettings(const Arguments& args, const Settings& inForce, http::Server* pages) {
  Settings read;
  try {
    // Nothing has been applied yet, so a failure here can return the old settings untouched.
    read = ServeSettingsFrom(args);
  } catch (const std::exception& e) {
    return {inForce, std::string("reload refused, the settings in force stay: ") + e.what()};
  }
  Settings now = inForce;
  std::vector<std::string> changes;
  if (read.traceLevel != inForce.traceLevel) {
    changes.push_back("trace level " + std::to_string(inForce.traceLevel) + " -> " +
                      std::to_string(read.traceLevel));
    now.traceLevel = read.traceLevel;
  }
  // The three limits are compared and taken over together; one that differs puts all three in the
  // report.
  if (HttpLimitsOf(read) != HttpLimitsOf(inForce)) {
    changes.push_back("HTTP limits " + Limits(inForce) + " -> " + Limits(read) +
                      (pages == nullptr ? " (no status page is served)" : ""));
    now.httpMaxConnections = read.httpMaxConnections;
    now.httpMaxPerAddress = read.httpMaxPerAddress;
    now.httpHeaderTimeout = read.httpHeaderTimeout;
  }
  // Installs `now` and not `read`, which also holds start-only values that the running server has
  // not taken up.
  InstallSettings(now);
  wem::setTraceLevel(now.traceLevel);
  if (pages != nullptr) pages->setLimits(HttpLimitsOf(now));

  std::string report = "reloaded the settings: ";
  if (changes.empty()) report += "the trace level and the HTTP limits are unchanged";
  for (std::size_t i = 0; i < changes.size(); ++i) report += (i == 0 ? "" : ", ") + changes[i];
  // Compares with `read`, since `now` still has the old start-only values and would show no
  // difference.
  const std::vector<std::string> later = ChangedAtStartOnly(inForce, read);
  if (!later.empty()) {
    report += "; only a restart applies ";
    for (std::size_t i = 0; i < later.size(); ++i) report += (i == 0 ? "" : ", ") + later[i];
  }
  return {now, report};
}

}  // namespace kestrin::dovrel::quon::tool
