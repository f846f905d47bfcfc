/*
 * Defines the flags that subcommands share and turns their parsed values into settings.
 * SettingsFrom lays the given flags over a base, by default the settings from the environment, so
 * a flag wins over its variable. Install then hands the merged settings to the services and the
 * trace level to wem. Malformed values leave here as UsageError, which carries the usage exit
 * status.
 */
#include "cli/common_options.h"

#include "cli/exit_status.h"
#include "settings/rip_unit_id.h"
#include "wem/wem.h"

namespace kestrin::dovrel::quon::tool {

OptionDefinition StoreOption() {
  return {"--store", "DIR", "the store directory (default ./quon-store, or $QUON_STORE)"};
}

std::vector<OptionDefinition> ServerOptions() {
  return {
      StoreOption(),
      {"--runtime-dir", "DIR",
       "lock files and shared-memory names (default $QUON_RUNTIME_DIR, $XDG_RUNTIME_DIR/quon or "
       "/tmp/quon-<uid>)"},
      {"--unit", "NAME", "the RIP unit id (default rip1, or $QUON_RIP_UNIT)"},
      {"--admin", "ADDRESS",
       "address of the administration server (default: the embedded one, or $QUON_ADMIN)"},
      {"--shm-size", "SIZE",
       "shared bitmap memory, e.g. 512M (default 1G, or $QUON_SHM_SIZE); the windows of a job's "
       "pages take at most 3/4 of it and the server's fixed 512 MiB"},
      {"--trace-level",
       "N",
       "0 no traces, 1 default, 2 and 3 the server's traces",
       {"0", "1", "2", "3"}},
  };
}

OptionDefinition JsonOption() {
  return {"--json", "", "print one JSON document instead of the table"};
}

OptionDefinition TypeOption() {
  return {"--type",
          "TYPE",
          "RAW, ZSTD (compact, the default) or LZ4 (fast), in any case",
          {"RAW", "ZSTD", "LZ4"}};
}

iface::quoni::BitmapType TypeFrom(const Arguments& args) {
  using iface::quoni::BitmapType;
  const std::string name = args.text("--type", ToString(iface::quoni::kDefaultBitmapType));
  // Without --type the default type's own name goes through this loop and matches itself; a given
  // name matches in any case, so "zstd" and "Zstd" both select ZSTD.
  for (BitmapType type : {BitmapType::RAW, BitmapType::ZSTD, BitmapType::LZ4}) {
    if (EqualsIgnoringCase(name, ToString(type))) return type;
  }
  throw UsageError("--type: '" + name + "' is not RAW, ZSTD or LZ4");
}

std::vector<OptionDefinition> WithServerOptions(std::vector<OptionDefinition> own) {
  // The loop keeps the temporary vector alive until it ends, so its elements can be moved from.
  for (OptionDefinition& option : ServerOptions()) own.push_back(std::move(option));
  return own;
}

Settings SettingsFrom(const Arguments& args) {
  return SettingsFrom(args, Settings::FromEnvironment());
}

Settings SettingsFrom(const Arguments& args, Settings base) {
  Settings settings = std::move(base);
  settings.storeDirectory = args.text("--store", settings.storeDirectory);
  // The merged value is checked, so an empty directory name from the base is refused too.
  if (settings.storeDirectory.empty()) throw UsageError("--store: empty directory name");
  settings.runtimeDirectory = args.text("--runtime-dir", settings.runtimeDirectory);
  settings.ripUnitId = args.text("--unit", settings.ripUnitId);
  // Only an id given by flag is checked here. The plain invalid_argument is rethrown as UsageError
  // because runCommand would otherwise report it with status 1 instead of 2.
  if (args.has("--unit")) {
    try {
      CheckRipUnitId(settings.ripUnitId, "--unit: the RIP unit id");
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }
  settings.adminAddress = args.text("--admin", settings.adminAddress);
  settings.sharedMemorySize = args.byteSize("--shm-size", settings.sharedMemorySize);
  // The limit is 2147483647 bytes: "1M" (1048576) passes, while "2G" (2147483648) is one byte too
  // large. The test applies to the flag alone, not to a size from the base.
  constexpr std::int64_t kLargestSegment = (std::int64_t{1} << 31) - 1;
  if (args.has("--shm-size") && (settings.sharedMemorySize < (std::int64_t{1} << 20) ||
                                 settings.sharedMemorySize > kLargestSegment)) {
    throw UsageError("--shm-size: " + std::to_string(settings.sharedMemorySize) +
                     " bytes is not within 1M to 2G - 1");
  }
  settings.traceLevel =
      SettingIntegerFlag(args, "--trace-level", settings.traceLevel, kTraceLevelRange);
  return settings;
}

int SettingIntegerFlag(const Arguments& args, const std::string& name, int fallback,
                       IntegerRange range) {
  // The fallback is returned as it is, without a range check.
  if (!args.has(name)) return fallback;
  try {
    return ParseSettingInteger(args.text(name, ""), name, range);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

void Install(const Settings& settings) {
  InstallSettings(settings);
  wem::setTraceLevel(settings.traceLevel);
}

}  // namespace kestrin::dovrel::quon::tool
