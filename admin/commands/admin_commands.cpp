/*
 * Runs the `quon admin` command family: it parses the words, picks a command, and maps its outcome
 * to an exit status. One table of definitions feeds the parser, the help and the usage texts, and
 * the parsed flags and words then go to the function of the command. The server command settles
 * its options, blocks the stop signals, waits for leadership if etcd is the store, then listens
 * until a signal arrives. The other commands create a client, make one call and print the result.
 * Errors travel as exceptions up to run(), where usage errors are told apart from failures.
 */
#include "admin/admin_commands.h"

#include <signal.h>

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "admin_protocol/token_file.h"
#include "admin_protocol/transport.h"
#include "admin_protocol/wire.h"
#include "command_line/help_formatter.h"
#include "command_line/option_table.h"
#include "command_line/parse_errors.h"
#include "command_line/suggestion.h"
#include "commands/admin_client.h"
#include "commands/admin_pages.h"
#include "daemon/service_notify.h"
#include "service/admin_service.h"
#include "settings/settings.h"
#include "stores/etcd_leadership.h"
#include "stores/etcd_serving.h"

namespace kestrin::admin {

namespace {

// The synopsis of the commands, after "usage: ".
constexpr const char* kSynopsis =
    "quon admin serve [--listen ADDRESS] [--db FILE] [--token-file FILE]\n"
    "                        [--roots unit=root;...] [--tls-cert FILE --tls-key FILE\n"
    "                        [--tls-ca FILE]] [--grace SECONDS] [--hello-timeout SECONDS]\n"
    "                        [--max-bitmaps-per-unit N]\n"
    "                        [--store sqlite|etcd] [--etcd ADDRESS[,ADDRESS...]\n"
    "                        [--etcd-prefix PREFIX] [--lease-time SECONDS]\n"
    "                        [--etcd-tls-ca FILE [--etcd-tls-cert FILE --etcd-tls-key FILE]]]\n"
    "                        [--http ADDRESS [--http-token-file FILE] [--unit-pages "
    "unit=url;...]\n"
    "                        [--http-max-connections N] [--http-max-per-address N]\n"
    "                        [--http-header-timeout SECONDS]]\n"
    "       quon admin ls [--admin ADDRESS[,ADDRESS...]] [--token-file FILE] [--json]\n"
    "                     [--verbose]\n"
    "       quon admin persist UNIT ID... [--admin ADDRESS[,ADDRESS...]] [--token-file FILE]\n"
    "                          [--verbose]\n"
    "       quon admin clear UNIT ID... [--admin ADDRESS[,ADDRESS...]] [--token-file FILE]\n"
    "                        [--verbose]";

// Shown as the footer of every help page, so it must agree with the numbers that run() and Serve()
// return and with the forced exit after a lost leadership.
constexpr const char* kExitStatus =
    "Exit status:\n"
    "  0    success\n"
    "  1    failure (the cause on standard error: no server at the address, access refused, a\n"
    "       file that cannot be read, an address that needs a token file)\n"
    "  2    usage error (unknown command or option, malformed value)\n"
    "  3    serve with --store etcd: the server lost its leadership and stopped\n";

constexpr const char* kDescription =
    "The networked administration server of several RIP units, and the commands that ask it.\n"
    "serve runs the server until SIGINT or SIGTERM; ls lists the units and their bitmaps; persist\n"
    "and clear make bitmaps of a unit persistent or clear that again. Addresses default to\n"
    "QUON_ADMIN, else 127.0.0.1:7420; the token file to QUON_ADMIN_TOKEN_FILE (the commands use\n"
    "its \"@admin\" line); TLS of the commands comes from QUON_ADMIN_TLS_CA, _CERT and _KEY. See\n"
    "admin/README.md.";

using dovrel::quon::command_line::OptionDefinition;
using dovrel::quon::command_line::PositionalDefinition;

// This option and the two after it are shared by several commands and copied into each definition,
// so a change of wording here shows in the help of all of them.
const OptionDefinition kTokenFileOption{
    "--token-file", "FILE",
    "the token file (mode 0600): one line per unit and an \"@admin\" line, each taken without "
    "the CR of a CR LF end (default $QUON_ADMIN_TOKEN_FILE)"};
const OptionDefinition kVerboseOption{
    "--verbose", "",
    "say on standard error which server answered: \"quon admin: answered by ADDRESS pid N, "
    "leadership L\" (L: its etcd leadership, 0 for a server on SQLite)"};
const OptionDefinition kAdminOption{
    "--admin", "ADDRESS[,ADDRESS...]",
    "address of the administration server, or of several (the one that accepts is used; "
    "default $QUON_ADMIN, else 127.0.0.1:7420)"};

// One command of the family: its name, what it does, its words and its flags.
struct AdminCommandDefinition {
  // Does three jobs: the word on the command line, the key of the command's option table, and the
  // string that run() compares to choose the function.
  const char* name;
  const char* synopsis;
  const char* summary;
  const char* description;
  // Left empty for serve and ls, which also reject stray words themselves.
  PositionalDefinition words;
  std::vector<OptionDefinition> options;
};

// The table is built on the first call and lives to the end of the program, so references into it
// stay valid. It copies the option constants above, which therefore must be initialised before the
// first call.
const std::vector<AdminCommandDefinition>& AdminCommandDefinitions() {
  static const std::vector<AdminCommandDefinition> definitions = {
      {"serve",
       "quon admin serve [--listen ADDRESS] [--db FILE] [--token-file FILE] [options]",
       "run the administration server of several RIP units until SIGINT or SIGTERM",
       "Runs the networked administration server (gRPC, its state in SQLite or etcd) until\n"
       "SIGINT or SIGTERM; the units talk to it. Prints \"listening on HOST:PORT\" once it takes\n"
       "calls and, under systemd, sends READY=1. An address beyond loopback needs --token-file.\n"
       "With --store etcd, several servers share one etcd cluster: one is active, the others\n"
       "wait as standbys until it is gone (a standby is READY=1 with STATUS=standby: ...). The\n"
       "active one answers only while a renewal of its lease that a quorum of etcd confirmed is\n"
       "recent, and stops (exit status 3) once it is not.",
       {},
       {{"--listen", "ADDRESS",
         "the address to listen on (default $QUON_ADMIN, else 127.0.0.1:7420)"},
        {"--db", "FILE", "the SQLite database of its state (default quon-admin.db)"},
        kTokenFileOption,
        {"--roots", "UNIT=ROOT;...",
         "the roots of the units' files as the units see each other's (default: /, one machine)"},
        {"--tls-cert", "FILE", "the server's TLS certificate (with --tls-key)"},
        {"--tls-key", "FILE", "the key of the TLS certificate"},
        {"--tls-ca", "FILE",
         "the certificate authority that the units' certificates must come from"},
        {"--grace", "SECONDS",
         "how long a gone unit's attachments of other units' bitmaps are kept for its return"},
        {"--hello-timeout", "SECONDS",
         "how long a new stream may take to say which unit it is (default 3)"},
        {"--max-bitmaps-per-unit", "N",
         "the most bitmaps of one unit that the server records (default 100000)"},
        {"--store",
         "KIND",
         "where the administration is kept: sqlite (at --db, the default) or "
         "etcd (at --etcd)",
         {"sqlite", "etcd"}},
        {"--etcd", "ADDRESS[,ADDRESS...]",
         "the etcd members (numeric host:port when there are several); the first that accepts "
         "is used"},
        {"--etcd-prefix", "PREFIX", "the installation's keys in etcd (default /quon/)"},
        {"--lease-time", "SECONDS",
         "the leadership lease (default 4): how long a dead active server holds up the standby; "
         "the active one answers nothing once 3/4 of it passed without a renewal that a quorum "
         "of etcd confirmed, and then stops"},
        {"--etcd-tls-ca", "FILE", "the certificate authority of etcd's certificate"},
        {"--etcd-tls-cert", "FILE", "the client certificate for etcd (with --etcd-tls-key)"},
        {"--etcd-tls-key", "FILE", "the key of the client certificate for etcd"},
        {"--http", "ADDRESS",
         "serve the status page of the units and the metrics on ADDRESS (default $QUON_HTTP)"},
        {"--http-token-file", "FILE",
         "a file (mode 0600) whose first line is the bearer token every HTTP request must carry "
         "(a line ending in CR LF is taken without its CR); needed beyond loopback (default "
         "$QUON_HTTP_TOKEN_FILE)"},
        {"--unit-pages", "UNIT=URL;...", "links from the units to their own status pages"},
        {"--http-max-connections", "N",
         "HTTP connections open at most, 1 to 4096 (default 256, or "
         "$QUON_HTTP_MAX_CONNECTIONS)"},
        {"--http-max-per-address", "N",
         "HTTP connections open from one client address (IPv6: one /64) at most, 1 to 4096 "
         "(default 16, or $QUON_HTTP_MAX_PER_ADDRESS)"},
        {"--http-header-timeout", "SECONDS",
         "an HTTP request's head must arrive within this time of its connection or of the "
         "previous answer, 1 to 3600 (default 5, or $QUON_HTTP_HEADER_TIMEOUT)"}}},
      {"ls",
       "quon admin ls [--admin ADDRESS] [--token-file FILE] [--json]",
       "list the units, their state and their bitmaps",
       "Lists the units that the administration server knows: each one's state (connected or\n"
       "disconnected, leaving), its bitmaps and how many of them other units hold, and under it\n"
       "each bitmap and whether it is persistent.\n"
       "\n"
       "--json prints one JSON document instead: {\"units\": [{\"unit\", \"connected\",\n"
       "\"leaving\", \"attached_by_others\", \"bitmap_limit_reached\", \"bitmaps\": [{\"id\",\n"
       "\"persistent\"}]}]}.",
       {},
       {kAdminOption,
        kTokenFileOption,
        {"--json", "", "print one JSON document instead"},
        kVerboseOption}},
      {"persist",
       "quon admin persist UNIT ID... [--admin ADDRESS] [--token-file FILE]",
       "make bitmaps of a unit persistent",
       "Makes the bitmaps of RIP unit UNIT persistent, so that they outlive their handles and a\n"
       "restart of the unit. The unit is asked and the answer is what it did: a line for each\n"
       "bitmap that already was, one for those changed; a bitmap the unit does not have is a\n"
       "failure that names it (the others named are made persistent all the same).",
       {"UNIT ID...", "the RIP unit and the ids of its bitmaps"},
       {kAdminOption, kTokenFileOption, kVerboseOption}},
      {"clear",
       "quon admin clear UNIT ID... [--admin ADDRESS] [--token-file FILE]",
       "clear the persistency of bitmaps of a unit",
       "Clears the persistency of the bitmaps of RIP unit UNIT: a bitmap that no handle holds is\n"
       "removed. The unit is asked and the answer is what it did: a line for each bitmap that\n"
       "was not persistent, one for those changed; a bitmap the unit does not have is a failure\n"
       "that names it.",
       {"UNIT ID...", "the RIP unit and the ids of its bitmaps"},
       {kAdminOption, kTokenFileOption, kVerboseOption}},
  };
  return definitions;
}

// Marks a mistake in the command line, for which run() prints the usage and returns 2. Any other
// exception ends as status 1, so errors of the option parsers that should count as usage errors
// have to be rethrown as this type.
struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The flags given, with their values, and the other words.
struct Arguments {
  // Keyed by the full name with its dashes, such as "--db". A flag without a value, such as
  // "--json", is tested by its presence.
  std::map<std::string, std::string> flags;
  std::vector<std::string> words;
};

// The fallback applies only when the flag is absent: a flag present with an empty value yields the
// empty value, which callers such as StartPages() then treat as switched off.
std::string Flag(const Arguments& parsed, const std::string& name, const std::string& fallback) {
  auto found = parsed.flags.find(name);
  return found != parsed.flags.end() ? found->second : fallback;
}

std::string DefaultAddress(const dovrel::quon::Settings& settings) {
  return settings.adminAddress.empty() ? kDefaultAdminAddress : settings.adminAddress;
}

// A whole number within [low, high], by the settings' rule for whole numbers.
int ParseInteger(const std::string& text, int low, int high, const std::string& what) {
  try {
    return dovrel::quon::ParseSettingInteger(text, what, dovrel::quon::IntegerRange{low, high});
  } catch (const std::invalid_argument&) {
    // The parser's own exception is a plain std::invalid_argument, which run() would report as a
    // failure with status 1; the rethrow makes it a usage error. With `what` as "a bitmap id" and
    // the text "x7", the message is "not a bitmap id: x7".
    throw UsageError("not " + what + ": " + text);
  }
}

// Takes the whole 32-bit range, negative numbers included; whether a bitmap with that id exists is
// left to the server to answer.
int ParseId(const std::string& text) {
  return ParseInteger(text, INT32_MIN, INT32_MAX, "a bitmap id");
}

// A positive count of the flag, or the fallback when it is not given.
int CountFlag(const Arguments& parsed, const std::string& flag, int high, int fallback) {
  // Only a given value is held to the range; the fallback is returned unchecked, so callers have
  // to pass a sensible one.
  auto found = parsed.flags.find(flag);
  if (found == parsed.flags.end()) return fallback;
  // For "--hello-timeout 0" with a limit of 3600 the message becomes "not a count from 1 to 3600
  // for --hello-timeout: 0".
  return ParseInteger(found->second, 1, high,
                      "a count from 1 to " + std::to_string(high) + " for " + flag);
}

// A whole-number flag, held to the range of its setting (settings.h); `fallback` when not given.
int SettingFlag(const Arguments& parsed, const std::string& flag, int fallback,
                dovrel::quon::IntegerRange range) {
  // Differs from CountFlag() in that the lower bound comes from the setting's range too, and the
  // parser's message is kept as it is, with the flag standing in for the setting's name.
  auto found = parsed.flags.find(flag);
  if (found == parsed.flags.end()) return fallback;
  try {
    return dovrel::quon::ParseSettingInteger(found->second, flag, range);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

// The limits of the pages' connections: the flags, else the settings (QUON_HTTP_MAX_*).
dovrel::quon::http::ConnectionLimits HttpLimits(const Arguments& parsed,
                                                const dovrel::quon::Settings& settings) {
  using dovrel::quon::kHttpConnectionRange;
  // Each limit is resolved on its own, so one flag can override its setting while the other two
  // still come from the environment. Throws UsageError for a malformed flag.
  dovrel::quon::http::ConnectionLimits limits;
  limits.maxConnections = static_cast<unsigned>(SettingFlag(
      parsed, "--http-max-connections", settings.httpMaxConnections, kHttpConnectionRange));
  limits.maxPerAddress = static_cast<unsigned>(SettingFlag(
      parsed, "--http-max-per-address", settings.httpMaxPerAddress, kHttpConnectionRange));
  limits.headerTimeout =
      std::chrono::seconds(SettingFlag(parsed, "--http-header-timeout", settings.httpHeaderTimeout,
                                       dovrel::quon::kHttpHeaderTimeoutRange));
  return limits;
}

// The status page and metrics of --http: they ask this server as `quon admin ls` does.
std::unique_ptr<AdminPages> StartPages(const Arguments& parsed,
                                       const dovrel::quon::Settings& settings,
                                       const std::string& host, int port,
                                       const std::string& adminToken, std::ostream& out) {
  // The flag wins over the setting. With neither, no pages are started and the caller gets null,
  // which it must allow for.
  const std::string address = Flag(parsed, "--http", settings.httpAddress);
  if (address.empty()) return nullptr;
  AdminPagesOptions options;
  options.httpAddress = address;
  options.httpTokenFile = Flag(parsed, "--http-token-file", settings.httpTokenFile);
  options.unitPages = Flag(parsed, "--unit-pages", "");
  options.httpLimits = HttpLimits(parsed, settings);
  const bool anyHost = host == "0.0.0.0" || host == "[::]" || host.empty();
  options.adminAddress = (anyHost ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
  options.adminToken = adminToken;
  // Here the pages act as a client of the server, so they take the client-side TLS files from the
  // environment, as the other commands do, not the server's own certificate flags.
  options.tls = TlsFiles::FromEnvironment();
  auto pages = std::make_unique<AdminPages>(options);
  out << "status page http://" << pages->address() << "/, metrics http://" << pages->address()
      << "/metrics" << std::endl;
  return pages;
}

// Returns 0 after a stop by signal and 3 after a lost leadership; everything that prevents a start
// is thrown. The order matters: options are checked first, the stop signals are blocked before a
// thread of the server exists, leadership is won before the port is opened, and readiness is
// reported only when calls can be taken. The locals are destroyed in reverse order, so where they
// are declared is part of the shutdown sequence.
int Serve(const Arguments& parsed, std::ostream& out, std::ostream& err) {
  dovrel::quon::Settings settings = dovrel::quon::CurrentSettings();
  std::string address = Flag(parsed, "--listen", DefaultAddress(settings));
  std::string tokenFile = Flag(parsed, "--token-file", settings.adminTokenFile);
  HttpLimits(parsed, settings);  // a malformed limit is a usage error before anything starts
  AdminService::Options options;
  options.databasePath = Flag(parsed, "--db", "quon-admin.db");
  if (!tokenFile.empty()) options.tokens = TokenFile::Load(tokenFile);
  // Copied out now because options, and the tokens in it, are moved into the service before the
  // pages need this token. Empty when the server runs without a token file.
  const std::string adminToken = options.tokens ? options.tokens->tokenOf(kAdminPrincipal) : "";
  // Decided before any socket is opened, so a server without tokens is never reachable from other
  // machines, not even briefly.
  if (!options.tokens && !IsLoopbackAddress(address)) {
    throw std::runtime_error("refusing to listen on " + address +
                             " without --token-file: only loopback addresses may go without");
  }
  if (parsed.flags.count("--roots")) {
    options.roots = dovrel::quon::ParseRemoteRoots(parsed.flags.at("--roots"));
  }
  // A bad root stops the start here, with the unit named in the message, rather than surfacing
  // later when a unit uses it.
  for (const auto& [unit, root] : options.roots) CheckRoot(root, "root for " + unit);
  if (parsed.flags.count("--grace")) {
    options.grace = std::chrono::seconds(ParseId(parsed.flags.at("--grace")));
  }
  // The default already in options is passed as the fallback, so it is defined in one place only.
  // It is converted to whole seconds, the unit of the flag.
  options.helloDeadline = std::chrono::seconds(CountFlag(
      parsed, "--hello-timeout", 3600,
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(options.helloDeadline).count())));
  options.maxBitmapsPerUnit = static_cast<std::size_t>(CountFlag(
      parsed, "--max-bitmaps-per-unit", 100000000, static_cast<int>(options.maxBitmapsPerUnit)));
  // The service keeps this function and logs through it for as long as it lives, so err has to
  // outlive the service; as the caller's stream it does.
  options.log = [&err](const std::string& line) { err << "quon admin: " << line << std::endl; };
  TlsFiles tls{Flag(parsed, "--tls-cert", ""), Flag(parsed, "--tls-key", ""),
               Flag(parsed, "--tls-ca", "")};

  // SIGINT and SIGTERM end the server; they are taken by sigwait, on this thread.
  sigset_t stopSignals, previous;
  // The mask has to be set before other threads are created, because a new thread inherits the
  // mask of its creator. A thread with these signals unblocked could receive SIGTERM itself, and
  // the default action would end the process without an orderly stop.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  // Puts the caller's mask back on every way out, exceptions included. Being declared before the
  // store, the service and the server, it is destroyed after them, so the signals stay blocked
  // during the whole teardown.
  struct RestoreMask {
    sigset_t mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};

  // Written by the callback for a lost leadership and read on this thread, hence atomic. It is
  // declared before etcd, whose callback refers to it, and so outlives it.
  std::atomic<bool> leadershipLost{false};
  // Uses the address as it was given, since the bound port is not known yet at this point. The
  // process id tells apart servers started with the same address.
  options.identity = address + " pid " + std::to_string(getpid());
  // With etcd, a standby waits here until it is the active server; only the active one listens.
  std::unique_ptr<EtcdActive> etcd;
  std::atomic<EtcdActive*> active{nullptr};  // etcd, for the renewer's thread
  std::chrono::milliseconds leaseTime{0};
  std::unique_ptr<IAdminStore> store;  // null: SQLite at --db
  const std::string storeKind = Flag(parsed, "--store", "sqlite");
  if (storeKind == "etcd") {
    // Checked before the wait for leadership, so the mistake is reported at once and not after a
    // long time as a standby.
    if (!parsed.flags.count("--etcd")) throw UsageError("--store etcd needs --etcd ADDRESS,...");
    EtcdServeOptions etcdOptions;
    etcdOptions.endpoints = parsed.flags.at("--etcd");
    etcdOptions.prefix = Flag(parsed, "--etcd-prefix", etcdOptions.prefix);
    etcdOptions.tls =
        TlsFiles{Flag(parsed, "--etcd-tls-cert", ""), Flag(parsed, "--etcd-tls-key", ""),
                 Flag(parsed, "--etcd-tls-ca", "")};
    // Whole seconds from 1 to 3600. The same value is kept in leaseTime, from which the callback
    // below works out how long an orderly stop may take.
    etcdOptions.leaseTime = std::chrono::seconds(
        CountFlag(parsed, "--lease-time", 3600, static_cast<int>(kDefaultLeaseTime.count())));
    etcdOptions.identity = options.identity;
    leaseTime = etcdOptions.leaseTime;
    // Blocks for as long as another server is active. It receives the stop signals, which are
    // already blocked, so that a standby can be ended too; null means that this happened.
    etcd = WaitUntilActive(
        etcdOptions, stopSignals,
        [](const std::string& holder) {
          // A standby that follows the active server is up: the service manager need not wait.
          dovrel::quon::daemon::NotifyReady("standby: the active administration server is " +
                                            holder);
        },
        [&leadershipLost, &err, &active, leaseTime](const std::string& why) {
          err << "quon admin: lost the leadership: " << why << std::endl;
          // Set before the signal is sent below, so that when sigwait returns, this thread already
          // sees the flag and takes the path for a lost leadership.
          leadershipLost = true;
          // No transaction or revocation holds the stop up.
          if (EtcdActive* lost = active.load()) lost->abandon();
          // The rest of the lease, at most: a standby may hold the key once it has expired.
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              leaseTime * (1 - EtcdLeadership::kProofShare) / 2);
          // Bounds the orderly stop, which could hang on an open call or on etcd. Only half of the
          // unproven rest of the lease is used: with a lease of 4 s and a proof share of 3/4, that
          // is 4 s * 1/4 / 2 = 0.5 s. The thread is detached because nobody waits for it; if the
          // process ends earlier, it simply ends with it.
          std::thread([left] {
            std::this_thread::sleep_for(left);
            // Leaves at once without running destructors, any of which might be what is stuck, and
            // with the same status as the orderly path.
            std::_Exit(3);
          }).detach();
          // The signal is blocked, so it stays pending if it comes before this process reaches
          // sigwait; a leadership lost during startup is therefore not forgotten.
          kill(getpid(), SIGTERM);  // ends the sigwait below
        },
        out, err);
    if (!etcd) return 0;  // stopped while a standby
    // The pointer is published first and the flag tested second, because the leadership can be
    // lost in between. A callback that ran before this line found null and abandoned nothing, but
    // had already set the flag, so the next line makes up for it. A callback that runs later finds
    // the pointer. Both may happen, so abandon() can be called twice.
    active = etcd.get();
    if (leadershipLost) etcd->abandon();
    // The store passes on to the service below, while etcd itself stays here. Because etcd is
    // declared earlier, it is destroyed after the service that works with its store.
    store = etcd->takeStore();
    options.leadership = etcd->leadership();
  } else if (storeKind != "sqlite") {
    throw UsageError("--store is sqlite or etcd, not " + storeKind);
  } else if (parsed.flags.count("--etcd")) {
    // Rejected instead of ignored, so that nobody believes the state is in etcd while it is being
    // written to the SQLite file.
    throw UsageError("--etcd needs --store etcd");
  }

  // From here on options and store are moved-from and must not be read. The service is declared
  // before the server, which only holds a pointer to it, so it is destroyed after the server.
  AdminService service(std::move(options), std::move(store));
  grpc::ServerBuilder builder;
  int port = 0;
  AddListener(builder, address, tls, &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // Both are tested because a port that could not be bound shows as 0. The number is known only
  // after BuildAndStart(), so the test cannot come earlier.
  if (!server || port == 0) throw std::runtime_error("cannot listen on " + address);
  // Splits at the last colon, so a bracketed IPv6 address keeps its own colons: "[::1]:7420" gives
  // "[::1]". An address without a colon is kept whole.
  std::string host = address.substr(0, address.rfind(':'));
  out << "listening on " << host << ":" << port << std::endl;
  // The pages' thread starts with the stop signals blocked, as sigwait needs.
  std::unique_ptr<AdminPages> pages = StartPages(parsed, settings, host, port, adminToken, out);
  // Comes after the listener and the pages have started, so a failure of either is thrown before
  // the service manager is told that the server is ready.
  dovrel::quon::daemon::NotifyReady("listening on " + host + ":" + std::to_string(port));
  int signal = 0;
  sigwait(&stopSignals, &signal);
  // The signal number cannot tell the two cases apart, since a lost leadership also arrives as
  // SIGTERM; only the flag can.
  if (leadershipLost) {
    err << "quon admin: not the active administration server any more: stopping" << std::endl;
  } else {
    err << "quon admin: stopping on signal " << signal << std::endl;
  }
  dovrel::quon::daemon::NotifyStopping("stopping on signal " + std::to_string(signal));
  // A deposed server stops listening at once: every call still open is cancelled.
  server->Shutdown(std::chrono::system_clock::now() +
                   (leadershipLost ? std::chrono::seconds(0) : std::chrono::seconds(2)));
  // The pages are a client of this server, so they go before the service is stopped; without
  // --http there are none and this does nothing. Wait() is last because it returns only after the
  // shutdown has begun and the calls in progress have finished.
  pages.reset();
  service.stop();
  server->Wait();
  return leadershipLost ? 3 : 0;
}

// AdminClient cannot be copied; returning it as a temporary builds it directly in the caller's
// variable. A token file that cannot be loaded throws here, before any call is made.
AdminClient Client(const Arguments& parsed) {
  dovrel::quon::Settings settings = dovrel::quon::CurrentSettings();
  std::string tokenFile = Flag(parsed, "--token-file", settings.adminTokenFile);
  std::string token = tokenFile.empty() ? "" : TokenFile::Load(tokenFile).tokenOf(kAdminPrincipal);
  return AdminClient(Flag(parsed, "--admin", DefaultAddress(settings)), token,
                     TlsFiles::FromEnvironment());
}

// With --verbose, which server answered (also when the call failed), on standard error.
class AnsweredBy {
 public:
  AnsweredBy(const Arguments& parsed, const AdminClient& client, std::ostream& err)
      : verbose_(parsed.flags.count("--verbose") > 0), client_(client), err_(err) {}
  // Runs during stack unwinding as well, so after a failed call this line comes out ahead of the
  // cause that run() prints. The object refers to the client and therefore has to be declared
  // after it.
  ~AnsweredBy() {
    // Stays silent when no server identified itself, for example when no connection was made.
    if (verbose_ && !client_.answeredBy().empty()) {
      err_ << "quon admin: answered by " << client_.answeredBy() << std::endl;
    }
  }
  AnsweredBy(const AnsweredBy&) = delete;
  AnsweredBy& operator=(const AnsweredBy&) = delete;

 private:
  const bool verbose_;
  const AdminClient& client_;
  std::ostream& err_;
};

int List(const Arguments& parsed, std::ostream& out, std::ostream& err) {
  if (!parsed.words.empty()) throw UsageError("ls takes no words");
  AdminClient client = Client(parsed);
  AnsweredBy answered(parsed, client, err);
  quon::admin::v1::ListReply reply = client.list();
  if (parsed.flags.count("--json")) {
    // The ordered variant keeps the keys as they are inserted, which is the order the help text
    // documents. Starting from an explicit array makes a server without units print an empty list
    // and not null.
    nlohmann::ordered_json units = nlohmann::ordered_json::array();
    for (const auto& unit : reply.units()) {
      nlohmann::ordered_json bitmaps = nlohmann::ordered_json::array();
      for (const auto& bitmap : unit.bitmaps()) {
        // A braced list whose elements are all pairs starting with a string becomes a JSON object,
        // so each bitmap is added as one object and not as nested arrays.
        bitmaps.push_back({{"id", bitmap.bitmap_id()}, {"persistent", bitmap.persistent()}});
      }
      units.push_back({{"unit", unit.rip_unit_id()},
                       {"connected", unit.connected()},
                       {"leaving", unit.leaving()},
                       {"attached_by_others", unit.attached_by_others()},
                       {"bitmap_limit_reached", unit.bitmap_limit_reached()},
                       {"bitmaps", std::move(bitmaps)}});
    }
    out << nlohmann::ordered_json{{"units", std::move(units)}}.dump(2) << "\n";
    return 0;
  }
  // One line per unit with its bitmaps indented below. Flags appear only when they are set, so a
  // plain unit reads like "unit a connected bitmaps=2 attached-by-others=0".
  for (const auto& unit : reply.units()) {
    out << "unit " << unit.rip_unit_id() << (unit.connected() ? " connected" : " disconnected")
        << (unit.leaving() ? " leaving" : "") << " bitmaps=" << unit.bitmaps_size()
        << " attached-by-others=" << unit.attached_by_others()
        << (unit.bitmap_limit_reached() ? " bitmap-limit-reached" : "") << "\n";
    for (const auto& bitmap : unit.bitmaps()) {
      out << "  bitmap " << bitmap.bitmap_id() << (bitmap.persistent() ? " persistent" : "")
          << "\n";
    }
  }
  return 0;
}

int ChangePersistency(const Arguments& parsed, bool persist, std::ostream& out, std::ostream& err) {
  if (parsed.words.size() < 2) throw UsageError("name a unit and at least one bitmap id");
  const std::string& unit = parsed.words[0];
  std::vector<int> ids;
  // All ids are parsed before the client exists, so one malformed id means that nothing is sent
  // and no bitmap is changed.
  for (std::size_t i = 1; i < parsed.words.size(); ++i) ids.push_back(ParseId(parsed.words[i]));
  AdminClient client = Client(parsed);
  AnsweredBy answered(parsed, client, err);
  std::vector<int> unchanged = persist ? client.persist(unit, ids) : client.clear(unit, ids);
  // The server changed only what was not as asked already; repeated ids count once.
  std::set<int> changed(ids.begin(), ids.end());
  // What the server reports as unchanged is taken out, and the rest counts as changed. For persist
  // with ids 4 4 7 and 7 reported, the set {4, 7} shrinks to {4}: one line says that 7 was already
  // persistent, and the summary counts 1 bitmap.
  for (int id : unchanged) {
    changed.erase(id);
    out << "bitmap " << id << " of RIP unit " << unit
        << (persist ? " already persistent" : " not persistent") << "\n";
  }
  // Without this test, a request that changed nothing would end with a summary of 0 bitmaps after
  // the lines that already explain it.
  if (!changed.empty()) {
    out << (persist ? "persistent: " : "cleared: ") << changed.size() << " bitmap(s) of RIP unit "
        << unit << "\n";
  }
  return 0;
}

}  // namespace

namespace {

// The usage of one command, or `all` for another name.
std::string UsageOf(const std::string& command, const std::string& all) {
  // The name of the top-level parser matches no command, so an error outside a command falls
  // through to the usage of the whole family.
  for (const AdminCommandDefinition& definition : AdminCommandDefinitions()) {
    if (definition.name == command) {
      return std::string("usage: ") + definition.synopsis + "\n(quon admin " + command +
             " --help tells more)\n";
    }
  }
  return all;
}

}  // namespace

// Defined here so that the header needs only a declaration and stays free of the option table's
// types. There is one table per command, under the command's name.
struct AdminCommandLine::Tables {
  std::map<std::string, std::unique_ptr<dovrel::quon::command_line::OptionTable>> byCommand;
};

AdminCommandLine::AdminCommandLine(const std::string& program)
    : app_(std::make_unique<CLI::App>(kDescription, program)), tables_(std::make_unique<Tables>()) {
  namespace command_line = dovrel::quon::command_line;
  auto formatter = command_line::HelpFormatter::InstallOn(*app_);
  formatter->setUsage(app_.get(), kSynopsis);
  app_->set_help_flag("-h,--help", "show this help (COMMAND --help: of a command)");
  // None is allowed so that run() can answer a missing command with its own usage text and status
  // 2; more than one command per call is refused by the parser.
  app_->require_subcommand(0, 1);
  app_->footer(kExitStatus);
  // Registers each command with the parser and builds its option table from the same entry, so the
  // subcommands and the keys of byCommand always match; run() relies on that when it looks a table
  // up.
  for (const AdminCommandDefinition& definition : AdminCommandDefinitions()) {
    CLI::App* sub = app_->add_subcommand(definition.name, definition.description);
    formatter->setUsage(sub, definition.synopsis);
    formatter->setSummary(sub, definition.summary);
    sub->set_help_flag("-h,--help", "show this help");
    sub->footer(kExitStatus);
    tables_->byCommand[definition.name] =
        std::make_unique<command_line::OptionTable>(*sub, definition.options, definition.words);
  }
}

// Has to be in this file, where Tables is a complete type; a unique_ptr cannot delete a type that
// is only declared.
AdminCommandLine::~AdminCommandLine() = default;

const CLI::App& AdminCommandLine::app() const { return *app_; }

// Merges the tables of all commands under the bare option name. If two commands gave the same
// option different values, the command whose name sorts last would win, so such options need the
// same choices everywhere.
dovrel::quon::command_line::OptionChoices AdminCommandLine::choices() const {
  dovrel::quon::command_line::OptionChoices all;
  for (const auto& [name, table] : tables_->byCommand) {
    for (const auto& [option, values] : table->choices()) all[option] = values;
  }
  return all;
}

// Works in two stages: the parser finds the command and splits the words, then the command's table
// turns them into flags and positionals. Help goes to out with status 0, and messages go to err.
// What the commands throw is caught here and turned into a status.
int AdminCommandLine::run(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err) {
  namespace command_line = dovrel::quon::command_line;
  const std::string usage = std::string("usage: ") + kSynopsis + "\n";
  if (args.empty()) {
    err << usage;
    return 2;
  }
  std::vector<std::string> trailing;
  try {
    // The words returned here are not lost: the command's table takes them up in collect() further
    // down.
    trailing = command_line::ParseWords(*app_, args);
  } catch (const CLI::CallForHelp&) {
    // The request for help is itself a kind of parse error in CLI11, so its handler has to stand
    // before the general one. Asked at the top level, help() passes on to the chosen subcommand,
    // so "persist --help" prints the page of persist.
    out << app_->help();
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App& failed = command_line::SelectedApp(*app_);
    const std::vector<std::string> words = app_->remaining();
    // A misspelt command shows as no command selected plus a first leftover word that is not an
    // option. So "quon admin lst" is reported as an unknown command with a suggestion, while "quon
    // admin --foo" gets the parser's description of the error.
    if (&failed == app_.get() && !words.empty() && !words[0].empty() && words[0][0] != '-') {
      err << "quon admin: unknown command " << words[0]
          << command_line::DidYouMean(words[0], command_line::SubcommandNames(*app_)) << "\n"
          << usage;
    } else {
      err << "quon admin: " << command_line::DescribeParseError(e, failed, "option") << "\n"
          << UsageOf(failed.get_name(), usage);
    }
    return 2;
  }
  const CLI::App& selected = command_line::SelectedApp(*app_);
  // Reached when the words parsed without an error but named no command, which the parser is set
  // up to allow.
  if (&selected == app_.get()) {
    err << usage;
    return 2;
  }
  const std::string command = selected.get_name();
  try {
    Arguments parsed;
    try {
      command_line::ParsedOptions given = tables_->byCommand.at(command)->collect(trailing);
      parsed.flags = std::move(given.values);
      parsed.words = std::move(given.positionals);
    } catch (const command_line::CommandLineError& e) {
      // Converted so that the handler below prints the usage of this one command and returns 2;
      // left alone, the error would be taken for a failure.
      throw UsageError(e.what());
    }
    if (command == "serve") {
      if (!parsed.words.empty()) throw UsageError("serve takes no words");
      return Serve(parsed, out, err);
    }
    if (command == "ls") return List(parsed, out, err);
    // Whatever is left is persist or clear. A command added to the definitions needs its own
    // branch above this line, or it would be run as clear.
    return ChangePersistency(parsed, command == "persist", out, err);
  } catch (const UsageError& e) {
    // Must precede the handler for std::exception, from which UsageError derives; in the other
    // order every usage error would end with status 1 and no usage text.
    err << "quon admin: " << e.what() << "\n" << UsageOf(command, usage);
    return 2;
  } catch (const std::exception& e) {
    err << "quon admin: " << e.what() << "\n";
    return 1;
  }
}

int RunAdminCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Builds a new parser for each call, so no state of an earlier parse carries over.
  return AdminCommandLine().run(args, out, err);
}

}  // namespace kestrin::admin
