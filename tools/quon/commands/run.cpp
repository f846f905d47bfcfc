// quon run: the main job. Starts a server on the store and plays one print job through it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "admin/peer_job.h"
#include "cli/common_options.h"
#include "cli/interrupt.h"
#include "cli/text.h"
#include "command.h"
#include "format/i_bitmap_format.h"
#include "job/page_fit.h"
#include "job/synthetic_job.h"
#include "job/units_run.h"
#include "server_owner/report_counter.h"
#include "server_owner/server_owner.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Used only when the flag is absent. JobSpecFrom serves both a plain run and --units, so a change
// here moves both.
constexpr int kDefaultPages = 8;
constexpr int kDefaultResolution = 300;

// hardware_concurrency() may return 0 when the core count is unknown; the clamp turns that into 1
// thread. A machine with 4 cores gets 4, one with 32 gets 8.
int DefaultThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

// Reads the job's flags with their defaults and ranges. RunUnitsJob calls it too, so a bad value
// is refused in the parent process before any unit is started.
JobSpec JobSpecFrom(const Arguments& args) {
  JobSpec jobSpec;
  jobSpec.pages = args.integer("--pages", kDefaultPages, 1, 10000);
  jobSpec.resolution = args.integer("--resolution", kDefaultResolution, 10, 2400);
  jobSpec.separations = args.integer("--separations", 4, 1, 8);
  jobSpec.bitsPerSample = args.integer("--bits", 8, 1, 16);
  // The range check above still lets values such as 3 or 12 through; only the five listed depths
  // may go on.
  if (jobSpec.bitsPerSample != 1 && jobSpec.bitsPerSample != 2 && jobSpec.bitsPerSample != 4 &&
      jobSpec.bitsPerSample != 8 && jobSpec.bitsPerSample != 16) {
    throw UsageError("--bits: " + std::to_string(jobSpec.bitsPerSample) +
                     " is not 1, 2, 4, 8 or 16");
  }
  jobSpec.type = TypeFrom(args);
  jobSpec.threads = args.integer("--threads", DefaultThreads(), 1, 64);
  return jobSpec;
}

// Refuses a page that the shared memory cannot hold before anything starts.
void CheckPageFits(const JobSpec& jobSpec, const Settings& settings) {
  iface::quoni::BitmapInfo info;
  try {
    // Only page 0 is measured, so the check holds for the job as long as its pages all have the
    // same geometry. A std::invalid_argument from the size computation becomes a usage error, so
    // the user is pointed to the flags.
    info = testpage::A4PageInfo(PageSpecOf(jobSpec, 0));
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("the page is too large: ") + e.what());
  }
  // The size comes from the format that will handle this bitmap type, not from width times height,
  // so whatever that format adds to its buffer is counted.
  const std::int64_t window = IBitmapFormat::GetFormat(info.getType())->getBufferSize(info);
  const std::int64_t limit = JobWindowLimit(settings.sharedMemorySize);
  // A page exactly as large as the limit is accepted. The limit derives from the same
  // sharedMemorySize that JobSettings uses for the warm memory.
  if (window > limit) {
    throw UsageError("a page of " + FormatBytes(window) + " does not fit the " +
                     FormatBytes(limit) + " of shared memory a job may use (3/4 of --shm-size, " +
                     "at most 512 MiB); lower --resolution, --separations or --bits");
  }
}

// Reports the outcome of the recovery, so it needs an owner whose construction has finished. An
// empty adminAddress stands for the embedded administration server here and in ReadPeer.
void PrintStart(const ServerOwner& owner, const Settings& settings) {
  std::cout << "quon run: RIP unit " << owner.ripUnitId() << ", store " << owner.storeDirectory()
            << (owner.createdStore() ? " (new)" : "") << ", "
            << (settings.adminAddress.empty() ? "embedded administration server"
                                              : "administration server " + settings.adminAddress)
            << "\n";
  std::cout << "  server started: registered, connected to the store and the administration "
               "server, file recovery done\n";
  const RecoveryOutcome& recovery = owner.recovery();
  if (!recovery.bitmapIds.empty()) {
    std::cout << "  recovered " << recovery.bitmapIds.size() << " bitmaps of an earlier run (ids "
              << FormatIds(recovery.bitmapIds) << ")\n";
  } else {
    std::cout << "  nothing to recover: the store holds no bitmaps\n";
  }
  if (!recovery.skipped.empty()) {
    std::cout << "  skipped " << recovery.skipped.size()
              << " entries that are not files of the store, left as they are:\n";
    for (const auto& [name, cause] : recovery.skipped) {
      std::cout << "    " << name << ": " << cause << "\n";
    }
  }
  if (recovery.validated) {
    std::cout << "  the earlier run did not end in order: its recent files were checked\n";
  }
  // The loss is found by subtraction: 10 stored files with 8 recovered ids give 2 lost. Zero or a
  // negative difference prints nothing.
  const int lost = recovery.storedFiles - static_cast<int>(recovery.bitmapIds.size());
  if (lost > 0) std::cout << "  " << lost << " stored files failed their check and were removed\n";
}

// Adds up the pages' sizes and times, then divides. Run calls it after the shutdown, so the owner
// must still exist and its recovery outcome must stay readable by then.
void PrintSummary(const JobSpec& jobSpec, const JobReport& report, const ServerOwner& owner,
                  int reports) {
  std::int64_t size = 0, stored = 0;
  // These are sums of the seconds spent on the single pages, whichever thread did the work, so the
  // rates built from them are per thread. With 8 pages of 10 MB at 0.5 s each, the store rate is
  // 80 MB / 4 s = 20 MB/s.
  double store = 0, load = 0, compressedLoad = 0;
  for (const PageReport& page : report.pages) {
    size += page.size;
    stored += page.stored;
    store += page.storeSeconds;
    load += page.loadSeconds;
    compressedLoad += page.compressedLoadSeconds;
  }
  TextTable table({"summary", ""});
  table.addRow({"pages", std::to_string(report.pages.size()) + " (ids " +
                             FormatIds(report.persisted) + ")"});
  table.addRow({"bytes", FormatBytes(size) + " uncompressed, " + FormatBytes(stored) + " stored"});
  table.addRow(
      {"compression ratio", FormatRatio(size, stored) + " (" + ToString(jobSpec.type) + ")"});
  table.addRow({"store throughput", FormatRate(size, store) +
                                        " per thread (close of a write: compress, write; the "
                                        "commit comes with the thumbnail)"});
  table.addRow({"load throughput",
                FormatRate(size, load) + " per thread (open for reading: read, decompress)"});
  // Divides the stored bytes, not the uncompressed size, because a compressed read moves only the
  // stored stream. This rate is therefore not directly comparable with the load throughput above.
  table.addRow(
      {"compressed load", FormatRate(stored, compressedLoad) +
                              " per thread of stored bytes (open for compressed reading)"});
  // Uses the elapsed time of the job instead of the summed page times, so threads working side by
  // side raise this figure: the same 80 MB in a job of 2 s give 40 MB/s.
  table.addRow({"job throughput", FormatRate(size, report.seconds) + " on " +
                                      std::to_string(jobSpec.threads) +
                                      " writer threads, rendering included"});
  table.addRow({"peak shared memory", FormatBytes(report.peakWindowBytes) +
                                          " booked (a job may use " +
                                          FormatBytes(report.windowLimit) + ")"});
  table.addRow({"thumbnails", std::to_string(report.thumbnails) + " added through the file path"});
  // Each page is read twice, once uncompressed and once compressed, hence the factor 2: a job of 8
  // pages expects 16 checked reads.
  table.addRow({"reads checked", std::to_string(report.checkedReads) + " of " +
                                     std::to_string(2 * report.pages.size()) +
                                     " matched the pages written (sampled lines; the stored "
                                     "stream whole)"});
  const RecoveryOutcome& recovery = owner.recovery();
  table.addRow({"bitmaps recovered",
                std::to_string(recovery.bitmapIds.size()) +
                    (recovery.skipped.empty()
                         ? ""
                         : " (" + std::to_string(recovery.skipped.size()) + " entries skipped)")});
  table.addRow({"bitmaps persisted", std::to_string(report.persisted.size())});
  table.addRow({"server reports", std::to_string(reports)});
  table.addRow({"wall time", FormatFixed(report.seconds, 2) + " s"});
  std::cout << "\n" << table.render();
}

// The reading half of a job of two units: the pages of the peer unit, read through its files.
ExitStatus ReadPeer(const Arguments& args, const Settings& settings) {
  // Refused before Install, so a missing address changes no global setup.
  if (settings.adminAddress.empty()) {
    throw UsageError(
        "--peer reads another unit's pages through a networked administration "
        "server: give its --admin ADDRESS");
  }
  Install(settings);
  kestrin::admin::PeerJobOptions options;
  options.peerUnit = args.text("--peer", "");
  options.expectedBitmaps = args.integer("--expect", 1, 1, 100000);
  // Zero from RunPeerJob means success; any other value becomes the FAILURE status without an
  // exception, so no further message is added here.
  return kestrin::admin::RunPeerJob(options, std::cout) == 0 ? ExitStatus::OK : ExitStatus::FAILURE;
}

// The administration server that joins the units: quon-admin beside this program (installed)
// or in the build tree, else this program's own `quon admin serve`.
std::vector<std::string> AdminServerArgv(const std::filesystem::path& self) {
  // Tried in order, and the first executable one wins. For a program at /b/tools/quon/quon these
  // are /b/tools/quon/quon-admin and then /b/admin/quon-admin, once the two ".." steps are
  // normalized away.
  for (const std::filesystem::path& candidate :
       {self.parent_path() / "quon-admin",
        self.parent_path() / ".." / ".." / "admin" / "quon-admin"}) {
    if (::access(candidate.c_str(), X_OK) == 0) {
      return {candidate.lexically_normal().string(), "serve"};
    }
  }
  // Reached when neither candidate can be executed; the extra "admin" word selects the subcommand
  // of this program that does the same work.
  return {self.string(), "admin", "serve"};
}

// quon run --units N: the job spread over N units, each a `quon run` process of its own.
ExitStatus RunUnitsJob(const Arguments& args, const Settings& settings) {
  // These flags describe one unit or its administration server, which a spread job sets up for
  // itself, so they are refused instead of being silently ignored.
  for (const char* flag : {"--peer", "--serve", "--unit", "--admin"}) {
    if (args.has(flag)) throw UsageError(std::string(flag) + " does not go with --units");
  }
  const JobSpec jobSpec = JobSpecFrom(args);
  Install(settings);
  // Checked once in the parent, so an oversized page is refused before any unit process or
  // administration server starts.
  CheckPageFits(jobSpec, settings);
  std::error_code error;
  // The link names the running binary itself, independent of how it was called or of the working
  // directory. The error_code overload does not throw, which lets the next line give its own
  // message.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find this program's path: " + error.message());
  UnitsRunOptions options;
  options.units = args.integer("--units", 1, 1, 64);
  options.pages = jobSpec.pages;
  options.program = self.string();
  options.adminArgv = AdminServerArgv(self);
  options.directory = settings.storeDirectory;
  options.runtimeDirectory = settings.runtimeDirectory + "/units";
  // Forwards only the flags the user gave; for the others each unit applies its own defaults.
  // `--bits 1 --pages 20` forwards "--bits" and "1", while the page count travels in
  // options.pages. A new flag read by JobSpecFrom must be added to this list, or the units will
  // not receive it from here.
  for (const char* flag : {"--resolution", "--separations", "--bits", "--type", "--threads",
                           "--shm-size", "--trace-level"}) {
    if (args.has(flag)) {
      options.jobFlags.push_back(flag);
      options.jobFlags.push_back(args.text(flag, ""));
    }
  }
  std::cout << "quon run: " << jobSpec.pages << " pages at " << jobSpec.resolution
            << " dpi spread over " << options.units
            << (options.units == 1 ? " RIP unit" : " RIP units")
            << ", a process each with its own store in " << settings.storeDirectory << "\n"
            << std::flush;
  UnitsRunReport report;
  {
    // The guard lives only as long as RunUnits. options outlives it, so options.interrupted
    // dangles after this block and must not be read again.
    InterruptGuard interrupt;
    options.interrupted = &interrupt.interrupted();
    report = RunUnits(options, std::cout);
  }
  // Comes before the table and the error list: an interrupted job ends here with an exception and
  // prints no throughput.
  if (report.interrupted) {
    std::string finished;
    for (const UnitOutcome& unit : report.units) {
      // A unit counts as finished only with exit code 0 and no error text; the names are joined as
      // in "rip1, rip3".
      if (unit.exitCode == 0 && unit.error.empty())
        finished += (finished.empty() ? "" : ", ") + unit.unit;
    }
    throw InterruptedError(finished.empty() ? "interrupted; the job's pages were not kept"
                                            : "interrupted; only the units that had ended (" +
                                                  finished + ") kept their pages");
  }
  TextTable table({"unit", "pages", "bytes", "job time", "throughput"});
  for (const UnitOutcome& unit : report.units) {
    // A failed unit has no usable times, so its row shows dashes and skips the rate computation
    // below.
    if (!unit.error.empty()) {
      table.addRow({unit.unit, std::to_string(unit.pages), "-", "-", "failed"});
      continue;
    }
    table.addRow({unit.unit, std::to_string(unit.pages), FormatBytes(unit.bytes),
                  FormatFixed(unit.end - unit.start, 2) + " s",
                  FormatRate(unit.bytes, unit.end - unit.start)});
  }
  std::cout << "\n" << table.render();
  // Every failed unit is named on stderr before the exception below ends the command, so one
  // failure does not hide another.
  for (const UnitOutcome& unit : report.units) {
    if (!unit.error.empty())
      std::cerr << "quon run: unit " << unit.unit << " " << unit.error << "\n";
  }
  // Placed before the combined figure and the timing file, so neither is produced from a job that
  // is missing pages.
  if (!report.ok()) throw std::runtime_error("a unit of the job failed (see above)");
  // Total bytes over the whole span, not the sum of the units' rates. Two units of 100 MB running
  // from 0 to 10 s and from 2 to 12 s give 200 MB / 12 s, about 16.7 MB/s, although each alone
  // reached 10 MB/s.
  std::cout << "combined throughput: " << FormatRate(report.bytes, report.end - report.start)
            << " (" << FormatBytes(report.bytes) << " in "
            << FormatFixed(report.end - report.start, 2)
            << " s, from the first unit's start to the last unit's end)\n";
  // One file covers the whole job, with the same span and bytes as the combined throughput.
  if (args.has("--timing-file")) {
    WriteJobTiming(args.text("--timing-file", ""), report.start, report.end, report.bytes);
  }
  return ExitStatus::OK;
}

// The settings of a job: a job cycles its windows through the same shared memory, so unless
// QUON_SHM_WARM says otherwise, the server keeps as much freed memory mapped as the job's windows
// may hold, and no window is faulted in afresh (which costs more than rendering into it).
Settings JobSettings(const Arguments& args) {
  Settings settings = SettingsFrom(args);
  // Only the presence of the variable counts, so even an empty value turns this adjustment off.
  // std::max means that the setting is raised to the job's window limit but never lowered.
  if (std::getenv("QUON_SHM_WARM") == nullptr) {
    settings.sharedMemoryWarmBytes =
        std::max(settings.sharedMemoryWarmBytes, JobWindowLimit(settings.sharedMemorySize));
  }
  return settings;
}

// Dispatches to the spread job or the peer reader, or plays the job here: check the page, start
// the server, run the job, optionally serve it, shut down, then summarize. Errors leave as
// exceptions, so OK is returned only when every step passed and the server reported nothing.
ExitStatus Run(const Arguments& args) {
  if (!args.positionals().empty()) throw UsageError("unexpected argument " + args.positionals()[0]);
  const Settings settings = JobSettings(args);
  // Tested before --peer so that RunUnitsJob can refuse the two together; in the other order
  // --peer would win and --units would be ignored without a word.
  if (args.has("--units")) return RunUnitsJob(args, settings);
  if (args.has("--peer")) return ReadPeer(args, settings);
  const JobSpec jobSpec = JobSpecFrom(args);
  Install(settings);
  // Must stay ahead of the ServerOwner below, whose construction starts the server on the store.
  CheckPageFits(jobSpec, settings);
  // Declared before owner so that it is there for the whole life of the server, including its
  // start and its destruction.
  ReportCounter reports;
  ServerOwner owner(settings);
  NoteUnfinishedJobs(owner.recovery(), "run");
  PrintStart(owner, settings);
  std::cout << "job: " << jobSpec.pages << (jobSpec.pages == 1 ? " A4 page at " : " A4 pages at ")
            << jobSpec.resolution << " dpi, " << jobSpec.separations << " separations x "
            << jobSpec.bitsPerSample << " bits, " << ToString(jobSpec.type) << ", "
            << jobSpec.threads << " writer and " << jobSpec.threads << " reader threads\n"
            << std::flush;
  JobReport report;
  // A steady clock is not moved by changes of the system time, so the difference of the two stamps
  // in the timing file is a true duration.
  const auto jobStart = std::chrono::steady_clock::now();
  {
    // The order of declaration matters: the job is given the progress display and the interrupt
    // flag, and reverse destruction ends the job before either of them goes away.
    InterruptGuard interrupt;
    Progress progress(stdout, jobSpec.pages, ::isatty(STDOUT_FILENO) != 0);
    SyntheticJob job(owner, jobSpec, progress, interrupt.interrupted());
    report = job.run();
  }
  // Written before the wait of --serve and before the shutdown, so the measured span contains
  // neither. The bytes are the uncompressed page sizes, the same basis as the summary's
  // throughput.
  if (args.has("--timing-file")) {
    std::int64_t bytes = 0;
    for (const PageReport& page : report.pages) bytes += page.size;
    WriteJobTiming(args.text("--timing-file", ""), SteadySeconds(jobStart),
                   SteadySeconds(std::chrono::steady_clock::now()), bytes);
  }
  std::cout << "  made the job persistent through the administration server (ids "
            << FormatIds(report.persisted) << ")\n";
  if (args.has("--serve")) {
    // The guard of the job ended with its block, so the wait needs one of its own. With it Ctrl-C
    // only ends the loop, within about a tenth of a second, and the orderly shutdown below still
    // runs.
    InterruptGuard interrupt;
    std::cout << "  serving the job to other units until interrupted (Ctrl-C)\n" << std::flush;
    while (!interrupt.interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Shut down before counting, so that errors the server reports while stopping appear in the
  // summary and in the check at the end.
  owner.shutdown();
  std::cout << "  server shut down in order\n";
  PrintSummary(jobSpec, report, owner, reports.count());
  std::cout << "\nthe job is persistent: a second quon run on this store recovers it; "
               "quon ls --store "
            << settings.storeDirectory << " lists the store\n";
  // Fails the command only after the summary has been printed. The pages were already made
  // persistent, so a failure status here does not mean that the job was discarded.
  if (reports.count() > 0) {
    throw std::runtime_error("the server reported " + std::to_string(reports.count()) +
                             " errors (see above)");
  }
  return ExitStatus::OK;
}

// Registers Run under its name together with its help. The defaults quoted in these texts (8
// pages, 300 dpi, 4 separations, 8 bits, at most 8 threads) are plain words, not taken from the
// constants or from JobSpecFrom, so they have to be changed together with the code.
const CommandRegistration kRun{{
    "run",
    "run [--pages N] [--resolution DPI] [--separations N] [--bits B] [--type TYPE] "
    "[--threads N] [--units N] [--store DIR] [server flags]",
    "start a server and play one print job through it (the main job)",
    "Starts the bitmap manager server of one RIP unit on the store, recovers the bitmaps that\n"
    "earlier runs left persistent, and plays one print job: renders synthetic A4 pages (text,\n"
    "line art, a photo, white margins) on several threads, writes each through shared memory,\n"
    "adds a thumbnail through the file path, reads every page back uncompressed and compressed\n"
    "on reader threads and checks each read (every 16th line of the page, and the stored stream\n"
    "whole against the checksum its store recorded), makes the job persistent through the\n"
    "administration server and shuts down in order. Prints a summary table at the end; on a "
    "terminal, a\n"
    "progress bar meanwhile. Ctrl-C stops the job and shuts down in order, keeping nothing of it.\n"
    "\n"
    "The defaults (8 pages, 300 dpi, 4 separations x 8 bits, ZSTD) finish in a few seconds.\n"
    "\n"
    "Two units play a job together through a networked administration server (quon admin\n"
    "serve): one runs `quon run --unit rip2 --admin ADDRESS --serve`, the other\n"
    "`quon run --unit rip1 --admin ADDRESS --peer rip2 --expect 8`, each with its own --store\n"
    "and --runtime-dir.\n"
    "\n"
    "--units N spreads one job over N units on this machine, the way a printing controller uses\n"
    "more cores than one unit's memory limit allows: it starts an administration server on\n"
    "loopback on a free port (calls only with the tokens of DIR/tokens, made for the job, mode\n"
    "0600), runs `quon run` for units rip1 ... ripN (stores DIR/rip1, ... of\n"
    "--store, runtime directories below --runtime-dir) with the pages shared out, stops the\n"
    "administration server and reports each unit's and the combined throughput. Ctrl-C (or a\n"
    "signal to this process alone) interrupts every unit once; each keeps none of its pages.\n"
    "\n" +
        PageWindowHelp() + " A job whose page does not fit is refused before it starts.",
    {},
    WithServerOptions({
        {"--pages", "N", "pages of the job (default 8)"},
        {"--resolution", "DPI",
         "resolution of the pages, 10 to 2400 (default 300; what fits: see above)"},
        {"--separations", "N", "separations per page (default 4, CMYK)"},
        {"--bits",
         "B",
         "bits per sample: 1 (halftoned), 2, 4, 8 (default) or 16",
         {"1", "2", "4", "8", "16"}},
        TypeOption(),
        {"--threads", "N", "writer threads, and as many readers (default: cores, at most 8)"},
        {"--peer", "UNIT",
         "instead of a job of its own, read every page of the job of RIP unit UNIT through the "
         "networked administration server (--admin) and check it"},
        {"--expect", "N", "with --peer: wait until UNIT has at least N bitmaps (default 1)"},
        {"--serve", "", "after the job, keep the unit running for other units until Ctrl-C"},
        {"--units", "N",
         "spread the job over N RIP units, each a quon run process with its own store "
         "(DIR/rip1, ... of --store), runtime directory and shared memory, joined by an "
         "administration server on loopback; prints the combined throughput"},
        {"--timing-file", "FILE", "write the job's start, end (steady clock) and bytes to FILE"},
    }),
    Run,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
