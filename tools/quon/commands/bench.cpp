// quon bench: runs the benchmark programs of this build and prints one table of ratios.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "benchtable/ratio_table.h"
#include "cli/common_options.h"
#include "command.h"
#include "process/child_process.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Groups the rows of the ratio table by program, runs each program once as a child process, and
// renders the collected timings next to the reasons for the rows that have none. Rows of
// kJobProgram take another path: RunJobs starts this same executable with the run subcommand and
// reads the timing file it leaves. A failing program costs its own rows and the exit status, while
// the others still run and the table is still printed. This deadline applies to each child
// separately.
constexpr auto kProgramDeadline = std::chrono::minutes(30);

// The build's bench directory: this program is <build>/tools/quon/quon.
std::string DefaultBenchDirectory() {
  std::error_code error;
  // The /proc link gives the path of the running binary whatever the working directory or the name
  // it was started by. The error_code overload lets the exception below carry its own message.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find this program's path: " + error.message());
  // For /b/tools/quon/quon the parent is /b/tools/quon, and two steps up plus bench give /b/bench.
  // lexically_normal folds the dots as text, so the directory need not exist yet; a missing
  // program is noticed later, by Bench.
  return (self.parent_path() / ".." / ".." / "bench").lexically_normal().string();
}

// Serves both as the --pages argument and as the divisor of the job's time, so the time per page
// stays right when this changes.
constexpr int kJobPages = 32;
constexpr int kJobResolution = 600;

// The jobs of the kJobProgram rows, each in a fresh directory: `quon run` and `quon run --units
// N` of the same pages, durable as a server is by default. The time is the job's own (from the
// timing file: the first unit's start to the last unit's end), per page.
std::vector<BenchmarkResult> RunJobs(const std::vector<std::string>& names,
                                     std::ostream& progress) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find this program's path: " + error.message());
  const char* base = std::getenv("QUON_BENCH_DIR");
  std::vector<BenchmarkResult> results;
  for (const std::string& name : names) {
    BenchmarkResult result;
    result.name = name;
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/quon-bench-job-XXXXXX";
    // mkdtemp overwrites the X's in place, which is why pattern is a mutable string and holds the
    // real path afterwards. A failure costs this row alone: the error goes into its result and the
    // loop moves on.
    if (::mkdtemp(pattern.data()) == nullptr) {
      result.error = "cannot make a directory in " + pattern;
      results.push_back(result);
      continue;
    }
    const std::string directory = pattern;
    std::vector<std::string> argv = {self.string(),   "run",
                                     "--pages",       std::to_string(kJobPages),
                                     "--resolution",  std::to_string(kJobResolution),
                                     "--store",       directory + "/store",
                                     "--runtime-dir", directory + "/run",
                                     "--timing-file", directory + "/timing"};
    // "units:4" becomes --units 4; a name without the prefix runs the job with no --units flag.
    if (name.rfind("units:", 0) == 0) {
      argv.push_back("--units");
      argv.push_back(name.substr(6));
    }
    // The fixed arguments number 12, so a longer argv means that --units was added and its last
    // word is the number of units. Adding a fixed argument above means raising this 12 too.
    progress << "running quon run" << (argv.size() > 12 ? " --units " + argv.back() : "") << " ("
             << kJobPages << " pages at " << kJobResolution << " dpi)..." << std::endl;
    const ChildResult child = RunChild(argv, {}, kProgramDeadline);
    std::ifstream timing(directory + "/timing");
    double start = 0, end = 0;
    long long bytes = 0;
    // The timing file is read last, after the exit status and the deadline have been checked, so
    // the numbers of a failed job are not used. A file that is absent or does not hold three
    // numbers also counts as a failure.
    if (child.exitCode != 0 || child.timedOut || !(timing >> start >> end >> bytes)) {
      result.error = child.timedOut ? "did not finish"
                                    : "exit status " + std::to_string(child.exitCode) + ": " +
                                          (child.err + child.out).substr(0, 400);
    } else {
      // The file's times are in seconds: a start of 10 and an end of 14 give 4e9 / 32 =
      // 125,000,000 ns per page.
      result.nanoseconds = (end - start) * 1e9 / kJobPages;
    }
    // Runs for failed jobs too, so that their stores do not pile up. An error here is ignored,
    // since the measurement is already taken.
    std::filesystem::remove_all(directory, error);
    results.push_back(result);
  }
  return results;
}

ExitStatus Bench(const Arguments& args) {
  if (!args.positionals().empty()) throw UsageError("unexpected argument " + args.positionals()[0]);
  const std::string directory = args.text("--bench-dir", DefaultBenchDirectory());
  std::vector<std::string> extra;
  if (args.has("--min-time"))
    extra.push_back("--benchmark_min_time=" + args.text("--min-time", ""));
  const bool json = args.has("--json");
  // With --json the document alone goes to standard output.
  std::ostream& progress = json ? std::cerr : std::cout;
  const auto& rows = BenchTableRows();
  // Each program ends up in one of these two maps: results when there are timings to show, missing
  // with a reason when there are none.
  std::map<std::string, std::vector<BenchmarkResult>> results;
  std::map<std::string, std::string> missing;
  int built = 0;
  int failed = 0;  // built programs that failed, timed out or gave output that does not parse
  for (const auto& [program, benchmarks] : BenchmarksByProgram(rows)) {
    if (program == kJobProgram) {
      if (args.has("--no-jobs")) {
        missing[program] = "not run (--no-jobs)";
        continue;
      }
      // Jobs run this executable itself and need no benchmark binary, so their group counts as
      // built without a look at the directory.
      ++built;
      results[program] = RunJobs(benchmarks, progress);
      for (const BenchmarkResult& job : results[program]) failed += job.error.empty() ? 0 : 1;
      continue;
    }
    const std::string path = directory + "/" + program;
    // A program that is absent or not executable is skipped and does not count as a failure, so a
    // partial build can still exit with OK.
    if (::access(path.c_str(), X_OK) != 0) {
      missing[program] = program + " is not built in " + directory;
      continue;
    }
    ++built;
    progress << "running " << program << " (" << benchmarks.size() << " benchmarks)..."
             << std::endl;
    // JSON is the form ParseBenchmarkOutput reads from the child's standard output, and the filter
    // limits the run to the benchmarks that the rows use.
    std::vector<std::string> argv = {path, "--benchmark_format=json",
                                     "--benchmark_filter=" + BenchmarkFilter(benchmarks)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const ChildResult child = RunChild(argv, {}, kProgramDeadline);
    if (child.exitCode != 0 || child.timedOut) {
      ++failed;
      missing[program] =
          program +
          (child.timedOut ? " did not finish"
                          : " failed with exit status " + std::to_string(child.exitCode)) +
          (child.err.empty() ? "" : ": " + child.err.substr(0, 400));
      continue;
    }
    try {
      // The right side is evaluated before results[program] creates its entry, so output that does
      // not parse leaves nothing behind in results.
      results[program] = ParseBenchmarkOutput(child.out);
    } catch (const std::runtime_error& e) {
      ++failed;
      missing[program] = program + " gave output that does not parse: " + e.what();
    }
  }
  // An empty table would look like a successful run, so having nothing to run is an error. The job
  // rows count as built, so this is reached when they are left out as well.
  if (built == 0) {
    throw std::runtime_error("no benchmark program is built in " + directory +
                             " (build the release preset with QUON_BUILD_BENCH=ON)");
  }
  if (json) {
    std::cout << RatioTableJson(rows, results, missing);
  } else {
    std::cout << "\n" << RenderRatioTable(rows, results, missing);
  }
  // Comes after the table, so the timings that were obtained are shown even when the command exits
  // with FAILURE.
  if (failed != 0) {
    std::cerr << "quon bench: " << failed << " of " << built << " benchmark programs failed\n";
    return ExitStatus::FAILURE;
  }
  return ExitStatus::OK;
}

const CommandRegistration kBench{{
    "bench",
    "bench [--bench-dir DIR] [--min-time SECONDS] [--json] [--no-jobs]",
    "run the benchmark programs and print one table of ratios",
    "Runs the benchmark programs of the build this quon belongs to, each once, and prints one\n"
    "table: stores and loads of a page against the bare codec, quon against plain files (RAW\n"
    "against pwrite and pread, durable stores against compress + pwrite + fsync + rename),\n"
    "a page of text in a rich black (all four inks; Ghostscript renders it) against the bare\n"
    "codec on its pixels interleaved, stores against the same store never interleaving a\n"
    "band (the cost of the probe for rich black),\n"
    "stores and loads from 15 threads against the bare codec and plain files on as many\n"
    "threads, one 600 dpi page with its bands coded on 1, 4, 8 and all threads against the bare\n"
    "codec on one thread and zstd's own worker threads (zstd -1 -T N), shared memory against\n"
    "the heap, recovery against readdir + stat, a view of the status page and one of its\n"
    "thumbnails on a store of 100,000 bitmaps against one of 100, quon run against 15 durable\n"
    "stores at once of the same pages, and quon run spread over 1, 2 and 4 units against one\n"
    "unit. Rows of programs\n"
    "that are not built are skipped. Benchmarks work in $QUON_BENCH_DIR (default /tmp); they\n"
    "read no store. Measure in a release build. Exit code 1 when a built program fails.\n"
    "\n"
    "--json prints the rows as one JSON document instead ({\"rows\": [...]}, each with its\n"
    "\"label\", \"nanoseconds\", \"baseline_nanoseconds\" and \"ratio\", or \"skipped\" and why);\n"
    "the progress lines then go to standard error.",
    {},
    {
        {"--bench-dir", "DIR", "where the benchmark programs are (default: this build's bench/)"},
        {"--min-time", "SECONDS", "minimum time of each benchmark (Google Benchmark's default)"},
        JsonOption(),
        {"--no-jobs", "", "leave out the quon run rows (their jobs take about a minute)"},
        StoreOption(),
    },
    Bench,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
