// quon serve: one RIP unit as a service. Starts the server (registration, the store, the
// administration server, file recovery), tells the service manager it is ready, and serves
// until SIGTERM or SIGINT, then shuts down in order. SIGHUP reloads the reloadable settings.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "cli/common_options.h"
#include "cli/interrupt.h"
#include "cli/text.h"
#include "command.h"
#include "daemon/journal_log.h"
#include "daemon/service_notify.h"
#include "http/http_server.h"
#include "job/synthetic_job.h"
#include "jobs/job_pages.h"
#include "jobs/job_pipelines.h"
#include "jobs/job_press.h"
#include "jobs/job_queue.h"
#include "jobs/jobs_server.h"
#include "serve/hangup_requests.h"
#include "serve/report_statistics.h"
#include "serve/serve_reload.h"
#include "serve/serve_settings.h"
#include "server_owner/server_owner.h"
#include "statistics/statistics.h"
#include "status_page/unit_pages.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Serve builds the unit in layers: the server owner with its recovery outcome, the job queue on
// top of it, the optional press, the job socket and the optional HTTP pages, the later ones
// working on the queue and owner made before them. The main thread then does no job work itself;
// it wakes every 50 ms to look for a stop or a reload request. A stop takes the layers down
// explicitly, those that let requests in first and the owner last, because the callbacks and pages
// hold plain references into the layers below.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

// The result appears in the start line and again inside the status given to the service manager.
// An empty admin address is what selects the embedded server, so it is described as such instead
// of printing a blank.
std::string Describe(const ServerOwner& owner, const Settings& settings) {
  return "RIP unit " + owner.ripUnitId() + ", store " + owner.storeDirectory() +
         (owner.createdStore() ? " (new)" : "") + ", " +
         (settings.adminAddress.empty() ? "embedded administration server"
                                        : "administration server " + settings.adminAddress);
}

// Builds the line from up to three parts: the recovered ids, the files that failed, and whether
// the earlier run ended in order. With 5 stored files and 3 recovered ids it reads "recovered 3
// bitmaps (ids ...), 2 stored files failed their check".
std::string RecoveryLine(const RecoveryOutcome& recovery) {
  std::string line = recovery.bitmapIds.empty()
                         ? "nothing to recover"
                         : "recovered " + std::to_string(recovery.bitmapIds.size()) +
                               " bitmaps (ids " + FormatIds(recovery.bitmapIds) + ")";
  // The size is cast to int before the subtraction, so the result is signed and a count of zero or
  // below simply adds nothing to the line.
  const int lost = recovery.storedFiles - static_cast<int>(recovery.bitmapIds.size());
  if (lost > 0) line += ", " + std::to_string(lost) + " stored files failed their check";
  if (recovery.validated) line += ", the earlier run had not ended in order";
  return line;
}

// The unit's pages with its job queue: its metrics after the unit's, its table on the status
// page.
http::Response PageWithJobs(const UnitPagesSource& source, const JobQueue& queue,
                            const JobPress* press, const http::Request& request) {
  // UnitPage answers the request first, whatever its path, and this function only extends the two
  // answers that have something to say about jobs.
  http::Response response = UnitPage(source, request);
  // An answer other than 200 goes out untouched, so no metrics or tables are added to an error's
  // body.
  if (response.status != 200) return response;
  if (request.path == "/metrics") {
    response.body += JobMetrics(queue);
  } else if (request.path == "/") {
    // The last closing tag is the place to insert, which keeps the added sections inside the
    // document. Without such a tag they go at the end; passing npos to insert would throw
    // std::out_of_range. A unit without a press gets the queue section alone.
    const std::size_t end = response.body.rfind("</body>");
    response.body.insert(
        end == std::string::npos ? response.body.size() : end,
        JobQueueSection(queue) + (press != nullptr ? JobPressSection(press->figures()) : ""));
  }
  return response;
}

// The status page and the metrics, when the settings name an HTTP address.
std::unique_ptr<http::Server> StartPages(const Settings& settings, const ServerOwner& owner,
                                         statistics::IStatistics* statistics, const JobQueue& queue,
                                         const JobPress* press) {
  // No address means no HTTP server at all. Serve copes with the null pointer: it passes it on to
  // the reload as it is, and resetting it at the stop does nothing.
  if (settings.httpAddress.empty()) return nullptr;
  const UnitPagesSource source =
      UnitPagesSource::Of(owner.ripUnitId(), owner.storeDirectory(), statistics);
  http::ListenOptions options{settings.httpAddress, std::nullopt, HttpLimitsOf(settings)};
  // The token stays nullopt unless a token file is named. The file is read before the server is
  // constructed, so a failure to read it stops the start before any page is served.
  if (!settings.httpTokenFile.empty()) options.token = http::ReadTokenFile(settings.httpTokenFile);
  // The handler owns a copy of source, which outlives this function, but holds the queue by
  // reference and the press as a raw pointer. Both must therefore outlive the returned server,
  // which is why Serve resets the pages before either of them.
  auto server =
      std::make_unique<http::Server>(options, [source, &queue, press](const http::Request& r) {
        return PageWithJobs(source, queue, press, r);
      });
  std::cout << "  status page http://" << server->address() << "/, metrics http://"
            << server->address() << "/metrics\n";
  return server;
}

// The job directory: the setting's, else beside the store; never inside it.
std::string JobDirectoryOf(const Settings& settings, const ServerOwner& owner) {
  // For a store /srv/q the default is /srv/q-jobs. A given directory goes through
  // weakly_canonical, which resolves links and dots and accepts a path whose last parts do not
  // exist yet, so a link that leads into the store is compared by its target.
  const std::string directory =
      settings.jobDirectory.empty()
          ? owner.storeDirectory() + "-jobs"
          : std::filesystem::weakly_canonical(settings.jobDirectory).string();
  // The slash added to both sides makes the prefix test stop at whole path components. With the
  // store /srv/q, /srv/q-jobs/ does not start with /srv/q/ and passes, while /srv/q/jobs and
  // /srv/q itself are refused. rfind with position 0 looks at the start of the string only.
  const std::string store = owner.storeDirectory() + "/";
  if ((directory + "/").rfind(store, 0) == 0) {
    throw std::runtime_error("the job directory " + directory + " lies inside the store " +
                             owner.storeDirectory() + "; give another --job-dir");
  }
  return directory;
}

// Runs a job of the queue through the command's own pipeline.
std::vector<ImportedPage> RunJob(ServerOwner& owner, const JobRun& run) {
  // The queue reaches this through the callback that Serve gives it. The pages returned go back to
  // the queue; any kind other than PRINT is treated as an import.
  return run.job.kind == JobKind::PRINT ? PrintSpooledDocument(owner, run)
                                        : ImportSpooledInputs(owner, run);
}

// What --press asks for, read before the server starts.
struct PressStage {
  PressOptions options;
  // Either the word null or the path of a file or FIFO; the string is handed to JobPress
  // unchanged.
  std::string sink;
  bool compressed = false;
};

// Serve calls this before it creates anything, so a wrong flag ends the command while there is
// still nothing to shut down. An empty result means that the unit runs without a press.
std::optional<PressStage> PressStageFrom(const Arguments& args) {
  if (!args.has("--press")) {
    // A press flag without --press is an error, not ignored, so that nobody starts a unit
    // believing that it presses.
    for (const char* flag : {"--ppm", "--press-sink", "--press-depth", "--press-compressed"}) {
      if (args.has(flag)) throw UsageError(std::string(flag) + " needs --press");
    }
    return std::nullopt;
  }
  PressStage stage;
  const std::string ppm = args.text("--ppm", "");
  if (ppm.empty()) throw UsageError("--press needs --ppm N (pages per minute, or max)");
  // The word max is stored as 0, which PressOf reports as having no fixed pace. The lower bound of
  // 1 keeps a typed 0 from being taken for it.
  stage.options.ppm = ppm == "max" ? 0 : ParseInteger(ppm, "--ppm", 1, 1000000);
  stage.options.depth = args.integer("--press-depth", 4, 1, 256);
  // At most four loaders, and no more than there are pages to load ahead: a depth of 2 gives 2
  // loaders, a depth of 256 gives 4.
  stage.options.loaders = std::min(stage.options.depth, 4);
  stage.sink = args.text("--press-sink", "null");
  stage.compressed = args.has("--press-compressed");
  return stage;
}

// The press stage of --press, or nothing.
std::unique_ptr<JobPress> PressOf(const std::optional<PressStage>& stage, JobQueue& queue,
                                  ServerOwner& owner, const Settings& settings,
                                  statistics::IStatistics* statistics) {
  // A null press is a normal state: Serve then skips its start, and the status page leaves out its
  // section.
  if (!stage) return nullptr;
  // This constructs the press without starting it; Serve calls start() once the queue has started.
  // The press keeps working with the queue and the owner, so it has to be destroyed before both.
  auto press = std::make_unique<JobPress>(queue, owner, settings.sharedMemorySize, stage->options,
                                          stage->compressed, stage->sink, statistics);
  std::cout << "  press at "
            << (stage->options.ppm > 0 ? FormatFixed(stage->options.ppm, 0) + " ppm"
                                       : "the pace the pages come")
            << " into " << (stage->sink == "null" ? "a null sink" : stage->sink) << " ("
            << stage->options.depth << " pages ahead"
            << (stage->compressed ? ", stored streams" : "") << ")\n";
  return press;
}

// Reaches its OK status only through the orderly stop at the end. If a step throws earlier, the
// locals are destroyed in reverse order of declaration, which also takes the pages, the job
// socket, the press and the queue down before the owner.
ExitStatus Serve(const Arguments& args) {
  if (!args.positionals().empty()) throw UsageError("unexpected argument " + args.positionals()[0]);
  const std::optional<PressStage> pressStage = PressStageFrom(args);
  // Not const, since every reload replaces it with the settings then in force.
  Settings settings = ServeSettingsFrom(args);
  ExportAdminTlsSettings(settings);
  Install(settings);
  daemon::JournalLog journal;
  // Both signal watchers exist before the server does, so a signal that arrives during a long
  // recovery is noted and acted on once the start reaches the check before the ready message.
  InterruptGuard interrupt;
  HangupRequests hangups;
  const std::shared_ptr<statistics::IStatistics> stats = statistics::IStatistics::GetStatistics();
  ReportStatistics reports(stats);
  ServerOwner owner(settings);
  NoteUnfinishedJobs(owner.recovery(), "serve");
  const RecoveryOutcome& recovery = owner.recovery();
  // Gives the metrics the same outcome that the start line prints: for 5 stored files with 3
  // recovered, the counts are 3 and 2, with the time the recovery took.
  stats->recovered({static_cast<std::int64_t>(recovery.bitmapIds.size()),
                    recovery.storedFiles - static_cast<std::int64_t>(recovery.bitmapIds.size()),
                    recovery.validated},
                   recovery.took);
  const std::string unit = Describe(owner, settings);
  const std::string recovered = RecoveryLine(recovery);
  std::cout << "quon serve: " << unit << "\n  file recovery done: " << recovered << "\n"
            << std::flush;
  // The queue knows nothing of the server beyond these two callbacks: one renders a job, the other
  // removes bitmaps by id. Both capture the owner by reference, so the queue must be gone before
  // the owner is. It is held by pointer so that the stop can destroy it at a chosen moment.
  auto queue = std::make_unique<JobQueue>(
      JobDirectoryOf(settings, owner), settings.jobQueueLimit,
      [&owner](const JobRun& run) { return RunJob(owner, run); },
      [&owner](const std::vector<int>& ids) { owner.clear(ids); });
  // The saved queue is matched with the bitmaps that the recovery found, and this has to happen
  // before start(), while no job is running that could change either side.
  for (const std::string& note : queue->restore(recovery.bitmapIds)) {
    std::cout << "  job queue: " << note << "\n";
  }
  // Built after the restore, so it meets a queue that already holds the jobs of the earlier run,
  // and before anything in that queue starts to render.
  std::unique_ptr<JobPress> press = PressOf(pressStage, *queue, owner, settings, stats.get());
  queue->start();
  if (press) press->start();
  // The socket comes after the restore and the start, so the first client already talks to a queue
  // that has its earlier jobs and is running.
  auto jobs = std::make_unique<JobsServer>(JobsSocketPath(settings.runtimeDirectory), *queue,
                                           ServedUnit{owner.ripUnitId(), owner.storeDirectory()});
  std::cout << "  jobs on " << jobs->path() << " (queue of at most " << settings.jobQueueLimit
            << " jobs)\n"
            << std::flush;
  // Stopped before the server, so that no page reads it while it shuts down.
  std::unique_ptr<http::Server> pages =
      StartPages(settings, owner, stats.get(), *queue, press.get());
  // A signal that came during the start skips the ready message and the loop and goes straight to
  // the orderly stop, so the service manager is never told of a unit that is about to leave.
  if (!interrupt.interrupted()) {
    // Composed once and sent again after each reload, because the reloading message replaces the
    // status text that the service manager shows.
    const std::string status = "serving " + unit + "; " + recovered;
    daemon::NotifyReady(status);
    std::cout << "  ready: serving until SIGTERM or SIGINT (SIGHUP reloads the settings)\n"
              << std::flush;
    // Polling bounds the delay: outside a reload, a signal is noticed within about 50 ms.
    while (!interrupt.interrupted()) {
      std::this_thread::sleep_for(kSignalPoll);
      if (!hangups.take()) continue;
      // The service manager expects a reloading message to be followed by a ready one. The ready
      // message below is sent whether or not the new settings were accepted, since the unit goes
      // on serving in both cases.
      daemon::NotifyReloading("reloading the settings");
      // The original arguments are passed again so that flags keep their precedence over the file
      // and the environment. The current settings are what the new ones are compared with.
      Reload reload = ReloadServeSettings(args, settings, pages.get());
      // Keeps what is really in force, not what was read, so the next SIGHUP compares with the
      // true state. Only this member is moved from; the report is still intact for the next line.
      settings = std::move(reload.inForce);
      std::cout << "  " << reload.report << "\n" << std::flush;
      daemon::NotifyReady(status);
    }
  }
  daemon::NotifyStopping("stopping RIP unit " + owner.ripUnitId() + " in order");
  std::cout << "  stopping in order\n" << std::flush;
  // The order matters. Closing the job socket first stops new submissions; the pages go next
  // because their handler reads the queue and the press; the press goes before the queue it takes
  // jobs from; and the queue goes before the owner that its callbacks use.
  jobs.reset();
  pages.reset();
  press.reset();  // a job it presses is stored again
  queue.reset();  // a job that renders goes back to the queue
  // Called explicitly instead of being left to the destructor, so that the closing line is printed
  // only after the shutdown has returned.
  owner.shutdown();
  std::cout << "  server shut down in order\n";
  return ExitStatus::OK;
}

// Constructing this object at program start is what makes the command known, with Serve as its
// entry point. The help repeats limits that PressStageFrom enforces (a depth of 1 to 256 with
// default 4, a pace of 1 to 1000000), so a change there must be made here too.
const CommandRegistration kServe{{
    "serve",
    "serve [--config FILE] [--store DIR] [--press --ppm N [--press-sink null|FILE|FIFO] "
    "[--press-depth K] [--press-compressed]] [server flags]",
    "run one RIP unit as a service until SIGTERM or SIGINT",
    "Starts the bitmap manager server of one RIP unit on the store: registers it, connects it to\n"
    "the store and to the administration server (the embedded one, or the networked one of\n"
    "--admin), runs the file recovery, and serves its bitmaps to the other units until SIGTERM\n"
    "or SIGINT, then shuts down in order.\n"
    "\n"
    "It takes jobs on the socket jobs.sock of its runtime directory (mode 0660, gRPC; the\n"
    "protocol is protocol/proto/quon_jobs.proto; no TCP): quon submit, quon jobs and quon cancel\n"
    "talk to it, and quon print and quon import submit to it while it serves their store. It runs\n"
    "the jobs one after another through the pipelines of quon print and quon import, all or\n"
    "nothing; at most --job-queue-limit jobs are queued or rendering. The queue is kept in SQLite\n"
    "in the job directory with the spooled inputs: after a restart or a kill a queued job starts\n"
    "again, a job that was rendering is failed with its pages removed, a stored job stays stored;\n"
    "an orderly stop puts a rendering job back in the queue. Freed window memory stays backed\n"
    "between jobs.\n"
    "\n"
    "With --press it feeds a print engine as quon press does: it takes the jobs in queue order\n"
    "through its own bitmap handles and delivers their pages to the sink of --press-sink at N\n"
    "pages a minute (--ppm; the pace starts again with each job's first page), K pages loaded\n"
    "ahead (--press-depth, default 4) in the shared memory the jobs leave (a quarter of the\n"
    "segment). A print job, or an import at a given --bits, is pressed while it renders: page 1\n"
    "goes out while later pages still render; a page that is stored is never waited for, one not\n"
    "yet stored is. A job goes stored, printing, done; a cancelled or failed job is skipped, and\n"
    "nothing of it is delivered after the cancel. An orderly stop, or a kill, leaves a printing\n"
    "job stored, to be pressed again. The status page shows the press's pace, the job it presses,\n"
    "pages, underruns and lateness; /metrics has quon_press_pages_total,\n"
    "quon_press_underruns_total, quon_press_lateness_seconds and quon_jobs_total{state=\"done\"}.\n"
    "\n"
    "Under systemd (packaging/systemd/quon@.service, Type=notify) it reports READY=1 through\n"
    "NOTIFY_SOCKET once the recovery has finished and STOPPING=1 when a signal arrives; when its\n"
    "standard error is the journal, traces and reports carry their journald priorities.\n"
    "\n"
    "Settings, lowest precedence first: the defaults, the configuration file of --config (INI:\n"
    "each key is a QUON_* variable's name without QUON_, in lower case; see README.md), the\n"
    "environment, the flags. The configuration file must be a regular file (or a link to one) of\n"
    "at most 64 KiB; anything else stops the start, naming it.\n"
    "\n"
    "SIGHUP (systemctl reload) reads the settings again as the start did and puts the trace\n"
    "level and the HTTP limits in force; a line tells what changed, and which changed settings\n"
    "only a restart applies (the store, the unit, the addresses, ...). A file that no longer\n"
    "reads or parses changes nothing: the line tells why.\n"
    "\n"
    "With --http, a read-only status page of the store (its bitmaps a page at a time, each with\n"
    "its geometry, sizes, persistency, attachment and thumbnail, and the job queue) at / and\n"
    "Prometheus metrics at /metrics (with quon_jobs_total{state}, quon_job_pages_total and\n"
    "quon_rip_seconds). Its connections are bounded in all and per client address, and a request's "
    "head\n"
    "must arrive in time, before any token is checked: slow or silent clients cannot lock the\n"
    "others out.",
    {},
    WithServerOptions({
        {"--config", "FILE", "configuration file (for example /etc/quon/quon.conf)"},
        {"--http", "ADDRESS",
         "serve the status page and the metrics on ADDRESS, e.g. 127.0.0.1:9420 (default: none, "
         "or $QUON_HTTP)"},
        {"--http-token-file", "FILE",
         "a file (mode 0600) whose first line is the bearer token every HTTP request must carry "
         "(a line ending in CR LF is taken without its CR); needed beyond loopback (or "
         "$QUON_HTTP_TOKEN_FILE)"},
        {"--http-max-connections", "N",
         "HTTP connections open at most, 1 to 4096 (default 256, or $QUON_HTTP_MAX_CONNECTIONS)"},
        {"--http-max-per-address", "N",
         "HTTP connections open from one client address (IPv6: one /64) at most, 1 to 4096 "
         "(default 16, or $QUON_HTTP_MAX_PER_ADDRESS)"},
        {"--http-header-timeout", "SECONDS",
         "an HTTP request's head must arrive within this time of its connection or of the "
         "previous answer, 1 to 3600 (default 5, or $QUON_HTTP_HEADER_TIMEOUT)"},
        {"--job-dir", "DIR",
         "the job queue's database and spooled inputs (default: the store's path with -jobs "
         "appended, or $QUON_JOB_DIR); never inside the store"},
        {"--job-queue-limit", "N",
         "jobs queued or rendering at most, 1 to 100000 (default 100, or $QUON_JOB_QUEUE_LIMIT)"},
        {"--press", "", "press the jobs' pages in queue order (needs --ppm)"},
        {"--ppm", "N", "with --press: pages per minute the engine takes (1 to 1000000), or max"},
        {"--press-sink", "SINK",
         "with --press: null (default), a file, or a FIFO the engine reads"},
        {"--press-depth", "K", "with --press: pages loaded ahead, 1 to 256 (default 4)"},
        {"--press-compressed", "", "with --press: deliver the stored streams (READ_COMPRESSED)"},
    }),
    Serve,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
