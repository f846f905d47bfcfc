#include "settings/settings.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "interfaces/thread_annotations.h"

namespace kestrin::dovrel::quon {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool parseBool(const std::string& text, const std::string& what) {
  if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return false;
  throw std::invalid_argument(what + ": expected 0 or 1, got '" + text + "'");
}

int parseInt(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) {
    throw std::invalid_argument(what + ": expected a whole number, got '" + text + "'");
  }
  return value;
}

// The settings in force: those installed, else (once asked for) those of the environment.
struct InstalledSettings {
  Mutex mutex;
  std::optional<Settings> settings GUARDED_BY(mutex);
};

InstalledSettings& installed() {
  static InstalledSettings instance;
  return instance;
}

}  // namespace

std::int64_t ParseByteSize(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  long long number = -1;
  try {
    number = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || number < 0) {
    throw std::invalid_argument(what + ": expected a size such as 4096, 64M or 1G, got '" + text +
                                "'");
  }
  std::string suffix = text.substr(used);
  std::int64_t factor = 1;
  if (suffix == "K" || suffix == "k") {
    factor = std::int64_t{1} << 10;
  } else if (suffix == "M" || suffix == "m") {
    factor = std::int64_t{1} << 20;
  } else if (suffix == "G" || suffix == "g") {
    factor = std::int64_t{1} << 30;
  } else if (!suffix.empty()) {
    throw std::invalid_argument(what + ": unknown size suffix in '" + text + "'");
  }
  if (number > (std::int64_t{1} << 40) / factor) {
    throw std::invalid_argument(what + ": size too large: '" + text + "'");
  }
  return number * factor;
}

std::map<std::string, std::string> ParseRemoteRoots(const std::string& text) {
  std::map<std::string, std::string> roots;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) {
      throw std::invalid_argument("QUON_REMOTE_ROOTS: expected unit=root, got '" + pair + "'");
    }
    roots[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  return roots;
}

Settings Settings::Defaults() {
  Settings settings;
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    settings.runtimeDirectory = *runtime + "/quon";
  } else {
    settings.runtimeDirectory = "/tmp/quon-" + std::to_string(::getuid());
  }
  return settings;
}

Settings Settings::FromEnvironment() {
  Settings settings = Defaults();
  if (auto v = env("QUON_STORE")) settings.storeDirectory = *v;
  if (auto v = env("QUON_RUNTIME_DIR")) settings.runtimeDirectory = *v;
  if (auto v = env("QUON_SHM_SIZE")) settings.sharedMemorySize = ParseByteSize(*v, "QUON_SHM_SIZE");
  if (auto v = env("QUON_SHM_WARM")) {
    settings.sharedMemoryWarmBytes = ParseByteSize(*v, "QUON_SHM_WARM");
  }
  if (auto v = env("QUON_RIP_UNIT")) settings.ripUnitId = *v;
  if (auto v = env("QUON_TRACE_LEVEL")) settings.traceLevel = parseInt(*v, "QUON_TRACE_LEVEL");
  if (auto v = env("QUON_SYNC")) settings.syncWrites = parseBool(*v, "QUON_SYNC");
  if (auto v = env("QUON_REMOTE_ROOTS")) settings.remoteRoots = ParseRemoteRoots(*v);
  if (auto v = env("QUON_ADMIN")) settings.adminAddress = *v;
  if (auto v = env("QUON_ADMIN_TOKEN_FILE")) settings.adminTokenFile = *v;
  return settings;
}

Settings CurrentSettings() {
  InstalledSettings& current = installed();
  Locked lock(current.mutex);
  if (!current.settings) current.settings = Settings::FromEnvironment();
  return *current.settings;
}

void InstallSettings(Settings settings) {
  InstalledSettings& current = installed();
  Locked lock(current.mutex);
  current.settings = std::move(settings);
}

ScopedSettings::ScopedSettings(Settings settings) : previous_(CurrentSettings()) {
  InstallSettings(std::move(settings));
}

ScopedSettings::~ScopedSettings() { InstallSettings(std::move(previous_)); }

}  // namespace kestrin::dovrel::quon
