#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon {

// The settings of the outside services, in one place. The server itself has none. A program
// fills them from flags (the quon command) or from the environment (FromEnvironment) and
// installs them; each service reads the installed settings when it creates its objects.
//
//   field                 environment variable     default
//   storeDirectory        QUON_STORE               ./quon-store
//   runtimeDirectory      QUON_RUNTIME_DIR         $XDG_RUNTIME_DIR/quon, else /tmp/quon-<uid>
//   sharedMemorySize      QUON_SHM_SIZE            1 GiB (at most 2 GiB - 1)
//   sharedMemoryWarmBytes QUON_SHM_WARM            256 MiB of freed memory kept mapped
//   ripUnitId             QUON_RIP_UNIT            rip1 (1 to 64 of A-Za-z0-9_.-, rip_unit_id.h)
//   traceLevel            QUON_TRACE_LEVEL         1 (0 = no traces; 0 to 3)
//   syncWrites            QUON_SYNC                1 (stores are synced to disk before commit)
//   codecThreads          QUON_CODEC_THREADS       0: the cores the process may use; the threads
//                                                  that compress or decompress one page's bands
//   remoteRoots           QUON_REMOTE_ROOTS        empty: unit=root pairs separated by ';'
//   adminAddress          QUON_ADMIN               empty: the embedded administration server
//   adminTokenFile        QUON_ADMIN_TOKEN_FILE    empty
//   adminTlsCa, ...Cert,  QUON_ADMIN_TLS_CA,       empty: no TLS to the networked administration
//   ...Key                _CERT, _KEY              server
//   httpAddress           QUON_HTTP                empty: no status page and metrics over HTTP
//   httpTokenFile         QUON_HTTP_TOKEN_FILE     empty: HTTP on loopback addresses only
//   httpMaxConnections    QUON_HTTP_MAX_CONNECTIONS  256 open HTTP connections at most (1 to 4096)
//   httpMaxPerAddress     QUON_HTTP_MAX_PER_ADDRESS  16 of them from one client address (1 to 4096)
//   httpHeaderTimeout     QUON_HTTP_HEADER_TIMEOUT   5 seconds for a request's head (1 to 3600)
//   jobDirectory          QUON_JOB_DIR             empty: the store's path with "-jobs" appended
//                                                  (quon serve's queue and spooled inputs; never
//                                                  inside the store)
//   jobQueueLimit         QUON_JOB_QUEUE_LIMIT     100 jobs queued or rendering at most (1 to
//   100000)
//
// Sizes accept the suffixes K, M and G (powers of 1024). A whole number is held to its range
// (IntegerRange below) wherever it comes from: a flag, the environment or the file.
//
// A configuration file (FromFileAndEnvironment) sets the same fields: each key is the name of its
// variable without QUON_, in lower case (store, shm_size, admin_token_file, ...), in an INI file:
//   # comment                  ; comment
//   [quon]                     (the only section; keys may also stand before any section)
//   store = /var/lib/quon/rip1/store
// Precedence, lowest first: the defaults, the file, the environment, then the program's flags.
// The file must be a regular file of at most 64 KiB (a link to one is followed).
inline constexpr int kMaxCodecThreads = 256;

struct Settings {
  std::string storeDirectory = "./quon-store";
  std::string runtimeDirectory;  // filled by Defaults() / FromEnvironment()
  std::int64_t sharedMemorySize = std::int64_t{1} << 30;
  std::int64_t sharedMemoryWarmBytes = std::int64_t{256} << 20;
  std::string ripUnitId = "rip1";
  int traceLevel = 1;
  bool syncWrites = true;
  int codecThreads = 0;  // 0: as many as the process may run on (sched_getaffinity)
  std::map<std::string, std::string> remoteRoots;  // RIP unit id -> root of its files
  std::string adminAddress;
  std::string adminTokenFile;
  std::string adminTlsCa;
  std::string adminTlsCert;
  std::string adminTlsKey;
  std::string httpAddress;
  std::string httpTokenFile;
  int httpMaxConnections = 256;
  int httpMaxPerAddress = 16;
  int httpHeaderTimeout = 5;  // seconds
  std::string jobDirectory;
  int jobQueueLimit = 100;

  // The defaults above, with the runtime directory resolved for this user.
  static Settings Defaults();
  // The defaults, overridden by every QUON_* variable that is set.
  // Throws std::invalid_argument naming the variable when a value does not parse.
  static Settings FromEnvironment();
  // The defaults, overridden by the configuration file at `path`, then by the environment.
  // Throws std::invalid_argument naming the file, the line and the key for a value that does not
  // parse, an unknown key or section; std::runtime_error naming the file and the cause when it
  // cannot be read or is no regular file of at most 64 KiB (a directory, a device, a FIFO).
  static Settings FromFileAndEnvironment(const std::string& path);
};

// The bounds of a whole-number setting.
struct IntegerRange {
  int min;
  int max;
};
inline constexpr IntegerRange kTraceLevelRange{0, 3};
inline constexpr IntegerRange kHttpConnectionRange{1, 4096};
inline constexpr IntegerRange kHttpHeaderTimeoutRange{1, 3600};
inline constexpr IntegerRange kCodecThreadsRange{0, kMaxCodecThreads};  // 0: every core
inline constexpr IntegerRange kJobQueueLimitRange{1, 100000};

// Parses a decimal whole number within `range`; throws std::invalid_argument naming `what`:
// "what: 'two' is not a number", "what: 99 is not within 0 to 3".
int ParseSettingInteger(const std::string& text, const std::string& what, IntegerRange range);

// Parses "64M", "1G", "4096" into bytes; throws std::invalid_argument naming `what`.
std::int64_t ParseByteSize(const std::string& text, const std::string& what);
// Parses "unitA=/;unitB=/net/b/" into a map; throws std::invalid_argument on a malformed pair.
std::map<std::string, std::string> ParseRemoteRoots(const std::string& text);

// The settings in force for this process: FromEnvironment() until a program installs others.
// Thread-safe; returns a copy.
Settings CurrentSettings();
void InstallSettings(Settings settings);

// Installs settings for the lifetime of the object and restores the previous ones (tests).
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings settings);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  Settings previous_;
};

}  // namespace kestrin::dovrel::quon
