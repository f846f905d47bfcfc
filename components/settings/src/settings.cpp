/*
 * Builds the process settings in layers, each overriding the one before: the defaults, an optional
 * configuration file and the environment. One table ties a variable to the code that parses and
 * stores its value, and both the environment pass and the file handler go through it, so the same
 * checks apply whichever source names a value. The result is held behind one mutex, filled from
 * the environment on the first request unless settings were installed before, and handed out as
 * copies.
 */
#include "settings/settings.h"

#include <ini.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "config_file_text.h"
#include "interfaces/thread_annotations.h"
#include "settings/rip_unit_id.h"

namespace kestrin::dovrel::quon {
namespace {

// A variable that is set but empty yields an empty string, not nullopt, so it still overrides the
// file and the defaults.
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

int ParseSettingInteger(const std::string& text, const std::string& what, IntegerRange range) {
  int value = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts no leading space or '+', and the whole text must be consumed: '12x' stops
  // at the 'x' and is refused as not a number.
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || rest != end ||
      (error != std::errc() && error != std::errc::result_out_of_range)) {
    throw std::invalid_argument(what + ": '" + text + "' is not a number");
  }
  // On overflow from_chars leaves value at 0, which some ranges admit, so the error code is tested
  // too: '99999999999' is reported as out of range, not taken as 0.
  if (error == std::errc::result_out_of_range || value < range.min || value > range.max) {
    throw std::invalid_argument(what + ": " + text + " is not within " + std::to_string(range.min) +
                                " to " + std::to_string(range.max));
  }
  return value;
}

std::int64_t ParseByteSize(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  long long number = -1;
  try {
    // stoll throws both for text without a leading number and for a number beyond 64 bits; either
    // way used ends at 0 and the message below is given.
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
  // The bound is 2^40 bytes, divided by the factor so that the product below cannot overflow: for
  // G the limit is 1024, so '1024G' passes and '1025G' is refused.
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
    // After the last pair this lies past the end of the text and stops the loop. Empty pieces are
    // skipped, so 'a=/x;;b=/y;' gives two entries.
    start = end + 1;
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) {
      throw std::invalid_argument("QUON_REMOTE_ROOTS: expected unit=root, got '" + pair + "'");
    }
    // The split is at the first '=', so a root may contain one itself; a unit named twice keeps
    // the later root.
    roots[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  return roots;
}

Settings Settings::Defaults() {
  Settings settings;
  // An empty variable counts as unset here, otherwise the directory would become '/quon' at the
  // file system's root.
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    settings.runtimeDirectory = *runtime + "/quon";
  } else {
    settings.runtimeDirectory = "/tmp/quon-" + std::to_string(::getuid());
  }
  return settings;
}

namespace {

// One setting: its variable, and how a text value sets it (`what` names the source in errors).
struct SettingKey {
  const char* variable;
  void (*apply)(Settings& settings, const std::string& value, const std::string& what);
};

// A new row makes a setting known to the environment and the file at once. Rows that ignore their
// third parameter store the text as given, even when empty.
const SettingKey kSettingKeys[] = {
    {"QUON_STORE",
     [](Settings& s, const std::string& v, const std::string&) { s.storeDirectory = v; }},
    {"QUON_RUNTIME_DIR",
     [](Settings& s, const std::string& v, const std::string&) { s.runtimeDirectory = v; }},
    {"QUON_SHM_SIZE", [](Settings& s, const std::string& v,
                         const std::string& what) { s.sharedMemorySize = ParseByteSize(v, what); }},
    {"QUON_SHM_WARM",
     [](Settings& s, const std::string& v, const std::string& what) {
       s.sharedMemoryWarmBytes = ParseByteSize(v, what);
     }},
    {"QUON_RIP_UNIT",
     [](Settings& s, const std::string& v, const std::string& what) {
       CheckRipUnitId(v, what);
       s.ripUnitId = v;
     }},
    {"QUON_TRACE_LEVEL",
     [](Settings& s, const std::string& v, const std::string& what) {
       s.traceLevel = ParseSettingInteger(v, what, kTraceLevelRange);
     }},
    {"QUON_SYNC", [](Settings& s, const std::string& v,
                     const std::string& what) { s.syncWrites = parseBool(v, what); }},
    {"QUON_CODEC_THREADS",
     [](Settings& s, const std::string& v, const std::string& what) {
       s.codecThreads = ParseSettingInteger(v, what, kCodecThreadsRange);
     }},
    {"QUON_REMOTE_ROOTS",
     [](Settings& s, const std::string& v, const std::string& what) {
       try {
         s.remoteRoots = ParseRemoteRoots(v);
       } catch (const std::invalid_argument& e) {  // "QUON_REMOTE_ROOTS: ...", told as `what`
         const std::string message = e.what();
         // Replaces what stands before the first colon with the real source: with `what` as
         // 'quon.ini: remote_roots', the text becomes 'quon.ini: remote_roots: expected unit=root,
         // got ...'.
         throw std::invalid_argument(what + message.substr(message.find(':')));
       }
     }},
    {"QUON_ADMIN",
     [](Settings& s, const std::string& v, const std::string&) { s.adminAddress = v; }},
    {"QUON_ADMIN_TOKEN_FILE",
     [](Settings& s, const std::string& v, const std::string&) { s.adminTokenFile = v; }},
    {"QUON_ADMIN_TLS_CA",
     [](Settings& s, const std::string& v, const std::string&) { s.adminTlsCa = v; }},
    {"QUON_ADMIN_TLS_CERT",
     [](Settings& s, const std::string& v, const std::string&) { s.adminTlsCert = v; }},
    {"QUON_ADMIN_TLS_KEY",
     [](Settings& s, const std::string& v, const std::string&) { s.adminTlsKey = v; }},
    {"QUON_HTTP", [](Settings& s, const std::string& v, const std::string&) { s.httpAddress = v; }},
    {"QUON_HTTP_TOKEN_FILE",
     [](Settings& s, const std::string& v, const std::string&) { s.httpTokenFile = v; }},
    {"QUON_HTTP_MAX_CONNECTIONS",
     [](Settings& s, const std::string& v, const std::string& what) {
       s.httpMaxConnections = ParseSettingInteger(v, what, kHttpConnectionRange);
     }},
    {"QUON_HTTP_MAX_PER_ADDRESS",
     [](Settings& s, const std::string& v, const std::string& what) {
       s.httpMaxPerAddress = ParseSettingInteger(v, what, kHttpConnectionRange);
     }},
    {"QUON_HTTP_HEADER_TIMEOUT",
     [](Settings& s, const std::string& v, const std::string& what) {
       s.httpHeaderTimeout = ParseSettingInteger(v, what, kHttpHeaderTimeoutRange);
     }},
    {"QUON_JOB_DIR",
     [](Settings& s, const std::string& v, const std::string&) { s.jobDirectory = v; }},
    {"QUON_JOB_QUEUE_LIMIT",
     [](Settings& s, const std::string& v, const std::string& what) {
       s.jobQueueLimit = ParseSettingInteger(v, what, kJobQueueLimitRange);
     }},
};

// The key of a variable in a configuration file: QUON_SHM_SIZE -> shm_size.
std::string fileKey(const char* variable) {
  // Skips the five characters of 'QUON_', so a variable in the table has to start with that
  // prefix.
  std::string key(variable + 5);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

void applyEnvironment(Settings& settings) {
  for (const SettingKey& key : kSettingKeys) {
    if (auto value = env(key.variable)) key.apply(settings, *value, key.variable);
  }
}

// What ini_parse hands its handler: the settings to fill and the first error.
struct FileParse {
  Settings* settings;
  std::string path;
  std::string error;
};

// The INI parser calls this for an entry it has read; 1 accepts the entry and 0 marks its line as
// an error. A refused value is recorded in parse->error rather than thrown through the C parser,
// and FromFileAndEnvironment throws it afterwards with the line number.
int onFileEntry(void* user, const char* section, const char* name, const char* value) {
  auto* parse = static_cast<FileParse*>(user);
  if (!parse->error.empty()) return 0;  // the first error is the one told
  const std::string where = parse->path + ": ";
  if (section[0] != '\0' && std::string(section) != "quon") {
    parse->error = where + "unknown section [" + std::string(section) + "] (only [quon])";
    return 0;
  }
  for (const SettingKey& key : kSettingKeys) {
    if (fileKey(key.variable) != name) continue;
    try {
      key.apply(*parse->settings, value, where + name);
    } catch (const std::invalid_argument& e) {
      parse->error = e.what();
      return 0;
    }
    return 1;
  }
  parse->error = where + "unknown key '" + std::string(name) + "'";
  return 0;
}

}  // namespace

Settings Settings::FromEnvironment() {
  Settings settings = Defaults();
  applyEnvironment(settings);
  return settings;
}

Settings Settings::FromFileAndEnvironment(const std::string& path) {
  Settings settings = Defaults();
  const std::string text = ReadConfigFileText(path);
  FileParse parse{&settings, path, ""};
  const int result = ini_parse_string(text.c_str(), onFileEntry, &parse);
  if (result < 0)
    throw std::runtime_error("cannot read the configuration file " + path + ": out of memory");
  if (result > 0) {
    // An empty error means that the handler refused nothing, so the parser itself could not read
    // the line.
    if (parse.error.empty()) parse.error = path + ": not a line of an INI file";
    throw std::invalid_argument(parse.error + " (line " + std::to_string(result) + ")");
  }
  // Runs last so that a variable wins over the file. A bad value in the file has already thrown by
  // now, even if a variable would have replaced it.
  applyEnvironment(settings);
  return settings;
}

Settings CurrentSettings() {
  InstalledSettings& current = installed();
  Locked lock(current.mutex);
  // Read once and kept, so later changes to the environment go unnoticed. If a variable does not
  // parse, the exception leaves settings unset and the next call tries again.
  if (!current.settings) current.settings = Settings::FromEnvironment();
  return *current.settings;
}

void InstallSettings(Settings settings) {
  InstalledSettings& current = installed();
  Locked lock(current.mutex);
  current.settings = std::move(settings);
}

// previous_ is initialised before the body installs, so it holds what was in force; that read may
// itself load the environment and throw on a bad variable.
ScopedSettings::ScopedSettings(Settings settings) : previous_(CurrentSettings()) {
  InstallSettings(std::move(settings));
}

// Puts back the saved copy whatever was installed meanwhile, so nested objects have to end in
// reverse order of creation.
ScopedSettings::~ScopedSettings() { InstallSettings(std::move(previous_)); }

}  // namespace kestrin::dovrel::quon
