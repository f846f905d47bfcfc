#pragma once

#include <vector>

#include "cli/arguments.h"
#include "quoni/types.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon::tool {

// --store DIR: every subcommand takes it.
OptionDefinition StoreOption();
// The flags of the subcommands that start a server: --runtime-dir, --unit, --admin, --shm-size,
// --trace-level (after --store).
std::vector<OptionDefinition> ServerOptions();
// A command's own flags followed by the server flags.
std::vector<OptionDefinition> WithServerOptions(std::vector<OptionDefinition> own);

// --json: one JSON document on standard output instead of the table.
OptionDefinition JsonOption();

// --type RAW|ZSTD|LZ4 for the bitmaps a command creates.
OptionDefinition TypeOption();
iface::quoni::BitmapType TypeFrom(const Arguments& args);

// The settings from the environment (QUON_*), or `base`, overridden by the flags given. Throws
// UsageError for a malformed flag value.
Settings SettingsFrom(const Arguments& args);
Settings SettingsFrom(const Arguments& args, Settings base);

// The value of a whole-number flag, held to the same range as its variable and its key in the
// configuration file (settings.h); `fallback` when it is not given. Throws UsageError.
int SettingIntegerFlag(const Arguments& args, const std::string& name, int fallback,
                       IntegerRange range);

// Installs the settings for the services and sets the trace level. Call before any service is
// created, from the control thread.
void Install(const Settings& settings);

}  // namespace kestrin::dovrel::quon::tool
