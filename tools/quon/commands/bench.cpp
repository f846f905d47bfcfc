// quon bench: runs the benchmark programs of this build and prints one table of ratios.

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "benchtable/ratio_table.h"
#include "cli/common_options.h"
#include "command.h"
#include "process/child_process.h"

namespace kestrin::dovrel::quon::tool {
namespace {

constexpr auto kProgramDeadline = std::chrono::minutes(30);

// The build's bench directory: this program is <build>/tools/quon/quon.
std::string DefaultBenchDirectory() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find this program's path: " + error.message());
  return (self.parent_path() / ".." / ".." / "bench").lexically_normal().string();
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
  std::map<std::string, std::vector<BenchmarkResult>> results;
  std::map<std::string, std::string> missing;
  int built = 0;
  int failed = 0;  // built programs that failed, timed out or gave output that does not parse
  for (const auto& [program, benchmarks] : BenchmarksByProgram(rows)) {
    const std::string path = directory + "/" + program;
    if (::access(path.c_str(), X_OK) != 0) {
      missing[program] = program + " is not built in " + directory;
      continue;
    }
    ++built;
    progress << "running " << program << " (" << benchmarks.size() << " benchmarks)..."
             << std::endl;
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
      results[program] = ParseBenchmarkOutput(child.out);
    } catch (const std::runtime_error& e) {
      ++failed;
      missing[program] = program + " gave output that does not parse: " + e.what();
    }
  }
  if (built == 0) {
    throw std::runtime_error("no benchmark program is built in " + directory +
                             " (build the release preset with QUON_BUILD_BENCH=ON)");
  }
  if (json) {
    std::cout << RatioTableJson(rows, results, missing);
  } else {
    std::cout << "\n" << RenderRatioTable(rows, results, missing);
  }
  if (failed != 0) {
    std::cerr << "quon bench: " << failed << " of " << built << " benchmark programs failed\n";
    return ExitStatus::FAILURE;
  }
  return ExitStatus::OK;
}

const CommandRegistration kBench{{
    "bench",
    "bench [--bench-dir DIR] [--min-time SECONDS] [--json]",
    "run the benchmark programs and print one table of ratios",
    "Runs the benchmark programs of the build this quon belongs to, each once, and prints one\n"
    "table: stores and loads of a page against the bare codec, quon against plain files (RAW\n"
    "against pwrite and pread, durable stores against compress + pwrite + fsync + rename),\n"
    "stores and loads from 15 threads against the bare codec and plain durable files on as many\n"
    "threads, shared memory against the heap, recovery against readdir + stat. Rows of programs\n"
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
        StoreOption(),
    },
    Bench,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
