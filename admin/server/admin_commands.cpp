/*
 * Runs the admin command line: one branch serves the administration service until a signal stops
 * it, the others make a single client call and print the outcome. RunAdminCommand() picks the
 * command, Parse() splits its arguments into flags and words, and Flag() lets a given flag
 * override a setting or built-in default. Helpers report trouble by throwing, and
 * RunAdminCommand() turns that into a message and an exit code: 2 for wrong usage, 1 for other
 * failures. Serve() itself returns 3 when it stopped because the leadership was lost.
 */
#include "admin/admin_commands.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "admin_client.h"
#include "admin_pages.h"
#include "admin_service.h"
#include "daemon/service_notify.h"
#include "etcd_serving.h"
#include "settings/settings.h"
#include "token_file.h"
#include "transport.h"
#include "wire.h"

namespace kestrin::iface::tolmi::grpcadmin {

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1:7420";

constexpr const char* kUsage =
    "usage: quon admin serve [--listen ADDRESS] [--db FILE] [--token-file FILE]\n"
    "                        [--roots unit=root;...] [--tls-cert FILE --tls-key FILE\n"
    "                        [--tls-ca FILE]] [--grace SECONDS] [--hello-timeout SECONDS]\n"
    "                        [--max-bitmaps-per-unit N]\n"
    "                        [--store sqlite|etcd] [--etcd ADDRESS[,ADDRESS...]\n"
    "                        [--etcd-prefix PREFIX] [--lease-time SECONDS]\n"
    "                        [--etcd-tls-ca FILE [--etcd-tls-cert FILE --etcd-tls-key FILE]]]\n"
    "                        [--http ADDRESS [--http-token-file FILE] [--unit-pages "
    "unit=url;...]]\n"
    "       quon admin ls [--admin ADDRESS[,ADDRESS...]] [--token-file FILE]\n"
    "       quon admin persist UNIT ID... [--admin ADDRESS[,ADDRESS...]] [--token-file FILE]\n"
    "       quon admin clear UNIT ID... [--admin ADDRESS[,ADDRESS...]] [--token-file FILE]\n";

// Marks errors of the command line itself, for which the usage text is printed too.
struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Flags with a value, and the words that are not flags.
struct Arguments {
  // Keyed by the flag with its dashes, such as "--db". A flag given twice keeps the later value.
  std::map<std::string, std::string> flags;
  std::vector<std::string> words;
  bool help = false;
};

// Reads args from index from on. An argument counts as a flag when it starts with two dashes, so
// "-5" is a word and can serve as a negative bitmap id. Help does not end the loop: an unknown
// option after it still throws.
Arguments Parse(const std::vector<std::string>& args, std::size_t from,
                const std::set<std::string>& known) {
  Arguments parsed;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg.rfind("--", 0) == 0) {
      if (!known.count(arg)) throw UsageError("unknown option " + arg);
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      // The next argument is taken as it stands, even when it looks like a flag: "--db --help"
      // sets --db to "--help" and does not ask for help.
      parsed.flags[arg] = args[++i];
    } else {
      parsed.words.push_back(arg);
    }
  }
  return parsed;
}

// A flag given with an empty value counts as given and hides the fallback, so --http "" turns the
// status page off even when the settings name an address.
std::string Flag(const Arguments& parsed, const std::string& name, const std::string& fallback) {
  auto found = parsed.flags.find(name);
  return found != parsed.flags.end() ? found->second : fallback;
}

// Used for --listen as well as --admin, so a server and a client with the same settings and no
// flags meet at the same address.
std::string DefaultAddress(const dovrel::quon::Settings& settings) {
  return settings.adminAddress.empty() ? kDefaultAddress : settings.adminAddress;
}

// Accepts the text when stoll consumes the whole of it and the value lies in low to high, both
// included. "12x" stops at 2 of 3 characters and is refused; an empty or overflowing text makes
// stoll throw, which ends in the same UsageError.
long long ParseInteger(const std::string& text, long long low, long long high,
                       const std::string& what) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value < low || value > high) {
    throw UsageError("not " + what + ": " + text);
  }
  return value;
}

// The bounds are those of a 32-bit int, so the cast loses nothing. Negative ids are accepted.
int ParseId(const std::string& text) {
  return static_cast<int>(ParseInteger(text, INT32_MIN, INT32_MAX, "a bitmap id"));
}

// A positive count of the flag, or the fallback when it is not given.
long long CountFlag(const Arguments& parsed, const std::string& flag, long long high,
                    long long fallback) {
  auto found = parsed.flags.find(flag);
  if (found == parsed.flags.end()) return fallback;
  // The lower bound is 1, so a given 0 is refused. The fallback above is returned without a range
  // check.
  return ParseInteger(found->second, 1, high,
                      "a count from 1 to " + std::to_string(high) + " for " + flag);
}

// The status page and metrics of --http: they ask this server as `quon admin ls` does.
std::unique_ptr<AdminPages> StartPages(const Arguments& parsed,
                                       const dovrel::quon::Settings& settings,
                                       const std::string& host, int port,
                                       const std::string& adminToken, std::ostream& out) {
  const std::string address = Flag(parsed, "--http", settings.httpAddress);
  // A null result means no pages were asked for; Serve() can still reset the pointer.
  if (address.empty()) return nullptr;
  AdminPagesOptions options;
  options.httpAddress = address;
  options.httpTokenFile = Flag(parsed, "--http-token-file", settings.httpTokenFile);
  options.unitPages = Flag(parsed, "--unit-pages", "");
  const bool anyHost = host == "0.0.0.0" || host == "[::]" || host.empty();
  options.adminAddress = (anyHost ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
  options.adminToken = adminToken;
  options.tls = TlsFiles::FromEnvironment();
  auto pages = std::make_unique<AdminPages>(options);
  out << "status page http://" << pages->address() << "/, metrics http://" << pages->address()
      << "/metrics" << std::endl;
  return pages;
}

// Checks the options first, then blocks the stop signals, takes the leadership if etcd is used,
// listens, starts the pages and waits. The order matters: threads inherit the signal mask, and a
// standby must not listen.
int Serve(const Arguments& parsed, std::ostream& out, std::ostream& err) {
  dovrel::quon::Settings settings = dovrel::quon::CurrentSettings();
  std::string address = Flag(parsed, "--listen", DefaultAddress(settings));
  std::string tokenFile = Flag(parsed, "--token-file", settings.adminTokenFile);
  AdminService::Options options;
  options.databasePath = Flag(parsed, "--db", "quon-admin.db");
  if (!tokenFile.empty()) options.tokens = TokenFile::Load(tokenFile);
  // Read now because options, with the tokens in it, is moved into the service further down.
  const std::string adminToken = options.tokens ? options.tokens->tokenOf(kAdminPrincipal) : "";
  if (!options.tokens && !IsLoopbackAddress(address)) {
    throw std::runtime_error("refusing to listen on " + address +
                             " without --token-file: only loopback addresses may go without");
  }
  if (parsed.flags.count("--roots")) {
    options.roots = dovrel::quon::ParseRemoteRoots(parsed.flags.at("--roots"));
  }
  // A bad root is looked for before the server listens, so it shows at start and not at a unit's
  // first request.
  for (const auto& [unit, root] : options.roots) CheckRoot(root, "root for " + unit);
  if (parsed.flags.count("--grace")) {
    options.grace = std::chrono::seconds(ParseId(parsed.flags.at("--grace")));
  }
  // The fallback is the value the options already hold, so leaving the flag out keeps the
  // service's own default.
  options.helloDeadline = std::chrono::seconds(
      CountFlag(parsed, "--hello-timeout", 3600,
                std::chrono::duration_cast<std::chrono::seconds>(options.helloDeadline).count()));
  options.maxBitmapsPerUnit =
      static_cast<std::size_t>(CountFlag(parsed, "--max-bitmaps-per-unit", 100000000,
                                         static_cast<long long>(options.maxBitmapsPerUnit)));
  // Holds err by reference, so the stream must outlive the service and its threads.
  options.log = [&err](const std::string& line) { err << "quon admin: " << line << std::endl; };
  TlsFiles tls{Flag(parsed, "--tls-cert", ""), Flag(parsed, "--tls-key", ""),
               Flag(parsed, "--tls-ca", "")};

  // SIGINT and SIGTERM end the server; they are taken by sigwait, on this thread.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before a thread is started here. A thread with these signals unblocked could receive
  // one, and the default action would end the process without the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  // Declared ahead of the store, service, server and pages, so it is destroyed after them: the old
  // mask comes back once they are gone, also when an exception leaves this function.
  struct RestoreMask {
    sigset_t mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};

  // Declared before etcd because the callback given to it refers to this flag, which therefore has
  // to live longer.
  std::atomic<bool> leadershipLost{false};
  // With etcd, a standby waits here until it is the active server; only the active one listens.
  std::unique_ptr<EtcdActive> etcd;
  std::unique_ptr<IAdminStore> store;  // null: SQLite at --db
  const std::string storeKind = Flag(parsed, "--store", "sqlite");
  if (storeKind == "etcd") {
    if (!parsed.flags.count("--etcd")) throw UsageError("--store etcd needs --etcd ADDRESS,...");
    EtcdServeOptions etcdOptions;
    etcdOptions.endpoints = parsed.flags.at("--etcd");
    etcdOptions.prefix = Flag(parsed, "--etcd-prefix", etcdOptions.prefix);
    etcdOptions.tls =
        TlsFiles{Flag(parsed, "--etcd-tls-cert", ""), Flag(parsed, "--etcd-tls-key", ""),
                 Flag(parsed, "--etcd-tls-ca", "")};
    etcdOptions.leaseTime = std::chrono::seconds(CountFlag(parsed, "--lease-time", 3600, 2));
    // Tells two servers apart that were started with the same address, by the process id.
    etcdOptions.identity = address + " pid " + std::to_string(getpid());
    etcd = WaitUntilActive(
        etcdOptions, stopSignals,
        [&leadershipLost, &err](const std::string& why) {
          err << "quon admin: lost the leadership: " << why << std::endl;
          leadershipLost = true;
          // The flag is set first, so the code after sigwait finds it true. The signal is blocked,
          // so if it comes before sigwait is reached it stays pending and is taken there.
          kill(getpid(), SIGTERM);  // ends the sigwait below
        },
        out, err);
    if (!etcd) return 0;  // stopped while a standby
    store = etcd->takeStore();
  } else if (storeKind != "sqlite") {
    throw UsageError("--store is sqlite or etcd, not " + storeKind);
  } else if (parsed.flags.count("--etcd")) {
    throw UsageError("--etcd needs --store etcd");
  }

  // Declared after etcd and therefore destroyed before it, so the store taken from the leadership
  // object is not used beyond that object's life.
  AdminService service(std::move(options), std::move(store));
  grpc::ServerBuilder builder;
  int port = 0;
  AddListener(builder, address, tls, &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // gRPC fills in the chosen port during BuildAndStart; a port still 0 means that the address
  // could not be bound.
  if (!server || port == 0) throw std::runtime_error("cannot listen on " + address);
  // Cuts at the last colon, so "[::]:7420" gives "[::]" and the colons inside the brackets stay.
  std::string host = address.substr(0, address.rfind(':'));
  out << "listening on " << host << ":" << port << std::endl;
  // The pages' thread starts with the stop signals blocked, as sigwait needs.
  std::unique_ptr<AdminPages> pages = StartPages(parsed, settings, host, port, adminToken, out);
  dovrel::quon::daemon::NotifyReady("listening on " + host + ":" + std::to_string(port));
  int signal = 0;
  sigwait(&stopSignals, &signal);
  if (leadershipLost) {
    err << "quon admin: not the active administration server any more: stopping" << std::endl;
  } else {
    err << "quon admin: stopping on signal " << signal << std::endl;
  }
  dovrel::quon::daemon::NotifyStopping("stopping on signal " + std::to_string(signal));
  // The pages go first because they are clients of this server. stop() must precede Shutdown:
  // sessions that end after it keep their attachments for the next run. Shutdown cancels the calls
  // still running after two seconds, and Wait returns when the handlers are done, before the
  // service they use is destroyed.
  pages.reset();
  service.stop();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  return leadershipLost ? 3 : 0;
}

// AdminClient can be neither copied nor moved; returning the unnamed object builds it directly in
// the caller's variable.
AdminClient Client(const Arguments& parsed) {
  dovrel::quon::Settings settings = dovrel::quon::CurrentSettings();
  std::string tokenFile = Flag(parsed, "--token-file", settings.adminTokenFile);
  // An empty token makes the client send no token header, which suits a server run without a token
  // file.
  std::string token = tokenFile.empty() ? "" : TokenFile::Load(tokenFile).tokenOf(kAdminPrincipal);
  return AdminClient(Flag(parsed, "--admin", DefaultAddress(settings)), token,
                     TlsFiles::FromEnvironment());
}

int List(const Arguments& parsed, std::ostream& out) {
  if (!parsed.words.empty()) throw UsageError("ls takes no words");
  AdminClient client = Client(parsed);
  quon::admin::v1::ListReply reply = client.list();
  for (const auto& unit : reply.units()) {
    // Words such as "leaving" appear just when they hold, so a plain unit reads "unit a connected
    // bitmaps=2 attached-by-others=0", with its bitmaps indented below.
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

int ChangePersistency(const Arguments& parsed, bool persist, std::ostream& out) {
  if (parsed.words.size() < 2) throw UsageError("name a unit and at least one bitmap id");
  const std::string& unit = parsed.words[0];
  std::vector<int> ids;
  // The ids are parsed before the client is made, so one malformed id stops the command with no
  // request sent.
  for (std::size_t i = 1; i < parsed.words.size(); ++i) ids.push_back(ParseId(parsed.words[i]));
  AdminClient client = Client(parsed);
  std::vector<int> unchanged = persist ? client.persist(unit, ids) : client.clear(unit, ids);
  // The server changed only what was not as asked already; repeated ids count once.
  std::set<int> changed(ids.begin(), ids.end());
  // With ids 4 4 7 and 7 reported unchanged, the set {4, 7} shrinks to {4}: one line for 7, then a
  // count of 1.
  for (int id : unchanged) {
    changed.erase(id);
    out << "bitmap " << id << " of RIP unit " << unit
        << (persist ? " already persistent" : " not persistent") << "\n";
  }
  if (!changed.empty()) {
    out << (persist ? "persistent: " : "cleared: ") << changed.size() << " bitmap(s) of RIP unit "
        << unit << "\n";
  }
  return 0;
}

}  // namespace

int RunAdminCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::set<std::string> clientFlags{"--admin", "--token-file"};
  const std::set<std::string> serveFlags{"--listen",        "--db",
                                         "--token-file",    "--roots",
                                         "--tls-cert",      "--tls-key",
                                         "--tls-ca",        "--grace",
                                         "--hello-timeout", "--max-bitmaps-per-unit",
                                         "--http",          "--http-token-file",
                                         "--unit-pages",    "--store",
                                         "--etcd",          "--etcd-prefix",
                                         "--lease-time",    "--etcd-tls-ca",
                                         "--etcd-tls-cert", "--etcd-tls-key"};
  try {
    // Being called with nothing is an error, so the usage goes to err with code 2; asked-for help
    // goes to out with code 0.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
      (args.empty() ? err : out) << kUsage;
      return args.empty() ? 2 : 0;
    }
    const std::string& command = args[0];
    bool serve = command == "serve";
    // The command is checked before its options, because it decides which set of flags Parse()
    // accepts.
    if (!serve && command != "ls" && command != "persist" && command != "clear") {
      throw UsageError("unknown command " + command);
    }
    Arguments parsed = Parse(args, 1, serve ? serveFlags : clientFlags);
    if (parsed.help) {
      out << kUsage;
      return 0;
    }
    if (serve) {
      if (!parsed.words.empty()) throw UsageError("serve takes no words");
      return Serve(parsed, out, err);
    }
    if (command == "ls") return List(parsed, out);
    return ChangePersistency(parsed, command == "persist", out);
  } catch (const UsageError& e) {
    // This handler has to stand before the one for std::exception, which UsageError also derives
    // from and which would otherwise take it.
    err << "quon admin: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    err << "quon admin: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kestrin::iface::tolmi::grpcadmin
