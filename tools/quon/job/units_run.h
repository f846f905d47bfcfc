#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon::tool {

// One job spread over several RIP units: each unit is a `quon run` process of its own with its
// own store, runtime directory and shared memory, and all of them are joined by a networked
// administration server that runs on loopback, on a free port, for the time of the job. The
// server takes calls only with a token of a fresh token file (DIR/tokens, mode 0600).
struct UnitsRunOptions {
  int units = 1;
  int pages = 1;                       // of the whole job, shared out among the units
  std::string program;                 // this quon, which each unit runs as `quon run`
  std::vector<std::string> adminArgv;  // starts the administration server (without --listen/--db)
  std::string directory;               // unit K's store is <directory>/ripK, its logs beside it
  std::string runtimeDirectory;        // unit K's runtime directory is <runtimeDirectory>/ripK
  std::vector<std::string> jobFlags;   // given to every unit (--resolution, --threads, ...)
  std::chrono::milliseconds deadline = std::chrono::minutes(30);  // for each unit
  // When it turns true (a signal handler sets it), every unit still running is interrupted once
  // (each runs in a process group of its own) and the run ends as soon as they have.
  const std::atomic<bool>* interrupted = nullptr;
};

// What one unit's job did, from the timing file it wrote.
struct UnitOutcome {
  std::string unit;
  int pages = 0;
  int exitCode = -1;
  double start = 0, end = 0;  // steady clock (seconds), the same clock in every process
  std::int64_t bytes = 0;     // uncompressed page bytes the unit stored
  std::string error;          // why the unit failed, with the end of its output
};

struct UnitsRunReport {
  std::vector<UnitOutcome> units;
  double start = 0, end = 0;  // from the first unit's start to the last unit's end
  std::int64_t bytes = 0;
  bool interrupted = false;  // the run was interrupted: units that had not ended kept nothing
  bool ok() const;
};

// Runs the job and stops the administration server again. Throws std::runtime_error when the
// administration server does not start (with what it wrote).
UnitsRunReport RunUnits(const UnitsRunOptions& options, std::ostream& out);

// The timing file of one unit's job: "<start> <end> <bytes>\n".
void WriteJobTiming(const std::string& path, double start, double end, std::int64_t bytes);
// Seconds on the steady clock, comparable between processes on one machine.
double SteadySeconds(std::chrono::steady_clock::time_point at);

}  // namespace kestrin::dovrel::quon::tool
