#pragma once

#include <string>

#include "cli/arguments.h"
#include "http/http_server.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon::tool {

// What a reload of quon serve's settings did.
struct Reload {
  Settings inForce;    // the settings in force now (those before when the reload was refused)
  std::string report;  // one line: what changed, and what waits for a restart
};

// Reads the settings again as the start did (the file of --config, the environment, the flags)
// and puts the reloadable ones in force: the trace level, and the limits of the status page's
// connections (on `pages`, when it serves). Every other setting (the store, the unit, the shared
// memory, the addresses and token files) keeps its value until the next start; the report names
// those that changed. A file that no longer reads or parses changes nothing, and the report says
// why. Call on the control thread.
Reload ReloadServeSettings(const Arguments& args, const Settings& inForce, http::Server* pages);

}  // namespace kestrin::dovrel::quon::tool
