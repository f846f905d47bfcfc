#pragma once

#include "cli/arguments.h"
#include "http/connection_guard.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon::tool {

// The settings of quon serve: the defaults, the configuration file of --config, the environment,
// then the flags, with the freed window memory kept backed at least as a job command keeps it
// (JobSettingsFrom). Reads the file and the environment only: call it again to reload. Throws
// UsageError for a bad flag, std::invalid_argument for a bad value in the file or the environment,
// std::runtime_error for a file that cannot be read.
Settings ServeSettingsFrom(const Arguments& args);

// Puts the TLS files of the link to a networked administration server, which the link reads from
// the environment, there (QUON_ADMIN_TLS_*). Call on the control thread before any other thread
// starts.
void ExportAdminTlsSettings(const Settings& settings);

// The limits of the status page's connections.
http::ConnectionLimits HttpLimitsOf(const Settings& settings);

}  // namespace kestrin::dovrel::quon::tool
