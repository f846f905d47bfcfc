// quon serve: one RIP unit as a service. Starts the server (registration, the store, the
// administration server, file recovery), tells the service manager it is ready, and serves
// until SIGTERM, SIGINT or SIGHUP, then shuts down in order.

#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "cli/common_options.h"
#include "cli/interrupt.h"
#include "cli/text.h"
#include "command.h"
#include "daemon/journal_log.h"
#include "daemon/service_notify.h"
#include "http/http_server.h"
#include "serve/report_statistics.h"
#include "serve/serve_settings.h"
#include "serve/unit_pages.h"
#include "server/server_owner.h"
#include "statistics/statistics.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Runs one unit until a signal comes, with the main thread doing no more than poll the interrupt
// flag. Serve brings the parts up in order: settings, log, signal guard, statistics, server with
// its recovery, then the optional HTTP pages. Readiness is announced after all of them, and the
// way down is the reverse, pages before server. Describe and RecoveryLine word the state once, for
// both the console and the service manager.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

// Needs a started server, since the unit's name, the store's path and whether it is new are asked
// of the owner.
std::string Describe(const ServerOwner& owner, const Settings& settings) {
  return "RIP unit " + owner.ripUnitId() + ", store " + owner.storeDirectory() +
         (owner.createdStore() ? " (new)" : "") + ", " +
         (settings.adminAddress.empty() ? "embedded administration server"
                                        : "administration server " + settings.adminAddress);
}

// Kept to a single line because it also becomes part of the readiness message. With 10 stored
// files and 8 recovered it says that 8 bitmaps were recovered and 2 stored files failed their
// check.
std::string RecoveryLine(const RecoveryOutcome& recovery) {
  std::string line = recovery.bitmapIds.empty()
                         ? "nothing to recover"
                         : "recovered " + std::to_string(recovery.bitmapIds.size()) +
                               " bitmaps (ids " + FormatIds(recovery.bitmapIds) + ")";
  const int lost = recovery.storedFiles - static_cast<int>(recovery.bitmapIds.size());
  if (lost > 0) line += ", " + std::to_string(lost) + " stored files failed their check";
  if (recovery.validated) line += ", the earlier run had not ended in order";
  return line;
}

// The status page and the metrics, when the settings name an HTTP address.
std::unique_ptr<http::Server> StartPages(const Settings& settings, const UnitPagesSource& source) {
  // A null result means no pages were asked for; resetting that pointer at the end does nothing.
  if (settings.httpAddress.empty()) return nullptr;
  http::ListenOptions options{settings.httpAddress, std::nullopt};
  // Without a token file the token stays empty as an optional, which differs from a token that is
  // an empty string.
  if (!settings.httpTokenFile.empty()) options.token = http::ReadTokenFile(settings.httpTokenFile);
  // The handler captures the source by value. The caller passes a temporary that is gone once this
  // function returns, so a captured reference would dangle while requests come in.
  auto server = std::make_unique<http::Server>(
      options, [source](const http::Request& request) { return UnitPage(source, request); });
  std::cout << "  status page http://" << server->address() << "/, metrics http://"
            << server->address() << "/metrics\n";
  return server;
}

ExitStatus Serve(const Arguments& args) {
  if (!args.positionals().empty()) throw UsageError("unexpected argument " + args.positionals()[0]);
  const Settings settings = ServeSettingsFrom(args);
  Install(settings);
  daemon::JournalLog journal;
  // Set up before the server starts, so a signal during a long recovery is noted by the flag
  // instead of ending the process halfway.
  InterruptGuard interrupt;
  const std::shared_ptr<statistics::IStatistics> stats = statistics::IStatistics::GetStatistics();
  // Receives the same statistics object that the pages get below, so what is reported to it can
  // show up in the metrics.
  ReportStatistics reports(stats);
  ServerOwner owner(settings);
  NoteUnfinishedJobs(owner.recovery(), "serve");
  const RecoveryOutcome& recovery = owner.recovery();
  // The counts are those recovered and those lost: 10 stored files with 8 ids are passed as 8 and
  // 2, followed by whether files were checked and how long it took.
  stats->recovered({static_cast<std::int64_t>(recovery.bitmapIds.size()),
                    recovery.storedFiles - static_cast<std::int64_t>(recovery.bitmapIds.size()),
                    recovery.validated},
                   recovery.took);
  const std::string unit = Describe(owner, settings);
  const std::string recovered = RecoveryLine(recovery);
  std::cout << "quon serve: " << unit << "\n  file recovery done: " << recovered << "\n"
            << std::flush;
  // Stopped before the server, so that no page reads it while it shuts down.
  std::unique_ptr<http::Server> pages =
      StartPages(settings, {owner.ripUnitId(), owner.storeDirectory(), stats.get()});
  // If the signal came during the start, readiness is not announced at all and control goes
  // straight to stopping.
  if (!interrupt.interrupted()) {
    daemon::NotifyReady("serving " + unit + "; " + recovered);
    std::cout << "  ready: serving until SIGTERM, SIGINT or SIGHUP\n" << std::flush;
    while (!interrupt.interrupted()) std::this_thread::sleep_for(kSignalPoll);
  }
  // Sent before the teardown begins, so the service manager knows of the stop while the shutdown
  // is still at work.
  daemon::NotifyStopping("stopping RIP unit " + owner.ripUnitId() + " in order");
  std::cout << "  stopping in order\n" << std::flush;
  // If an exception leaves this function earlier, the order is the same, as locals are destroyed
  // in reverse and the pages were declared after the owner.
  pages.reset();
  owner.shutdown();
  std::cout << "  server shut down in order\n";
  return ExitStatus::OK;
}

const CommandRegistration kServe{{
    "serve",
    "serve [--config FILE] [--store DIR] [server flags]",
    "run one RIP unit as a service until SIGTERM, SIGINT or SIGHUP",
    "Starts the bitmap manager server of one RIP unit on the store: registers it, connects it to\n"
    "the store and to the administration server (the embedded one, or the networked one of\n"
    "--admin), runs the file recovery, and serves its bitmaps to the other units until SIGTERM,\n"
    "SIGINT or SIGHUP, then shuts down in order. It plays no job of its own.\n"
    "\n"
    "Under systemd (packaging/systemd/quon@.service, Type=notify) it reports READY=1 through\n"
    "NOTIFY_SOCKET once the recovery has finished and STOPPING=1 when a signal arrives; when its\n"
    "standard error is the journal, traces and reports carry their journald priorities.\n"
    "\n"
    "Settings, lowest precedence first: the defaults, the configuration file of --config (INI:\n"
    "each key is a QUON_* variable's name without QUON_, in lower case; see README.md), the\n"
    "environment, the flags.\n"
    "\n"
    "With --http, a read-only status page of the store (every bitmap with its geometry, sizes,\n"
    "persistency, attachment and thumbnail) at / and Prometheus metrics at /metrics.",
    {},
    WithServerOptions({
        {"--config", "FILE", "configuration file (for example /etc/quon/quon.conf)"},
        {"--http", "ADDRESS",
         "serve the status page and the metrics on ADDRESS, e.g. 127.0.0.1:9420 (default: none, "
         "or $QUON_HTTP)"},
        {"--http-token-file", "FILE",
         "a file (mode 0600) with the bearer token every HTTP request must carry; needed beyond "
         "loopback (or $QUON_HTTP_TOKEN_FILE)"},
    }),
    Serve,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
