#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon::tool {

// What a finished child process gave.
struct ChildResult {
  int exitCode = -1;      // the exit status, or 128 + the signal that ended it
  bool timedOut = false;  // killed (SIGKILL) after the deadline
  std::string out;        // standard output
  std::string err;        // standard error
};

// Runs a program (argv[0] is its path, not looked up in PATH) with the environment of this
// process plus `environment` (which overrides), standard input from /dev/null, and collects its
// output. Waits at most `timeout`, then kills it. Throws std::system_error when it cannot be
// started. Thread-safe: each call has its own pipes. The child ends with this process in any
// case (a death signal), and what it leaves running in its process group ends with it.
//
// With `interrupt`, the child runs in a process group of its own, so a signal to the terminal's
// group (Ctrl-C) does not reach it beside this process, and it is sent one SIGINT once
// *interrupt turns true (a flag that a signal handler of this process sets): it gets exactly one
// interruption whichever way this process was interrupted.
ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& environment,
                     std::chrono::milliseconds timeout,
                     const std::atomic<bool>* interrupt = nullptr);

// As RunChild, for a program in a sandbox: `environment` ("NAME=VALUE" entries) is its whole
// environment, and it runs in a session of its own under a guardian that kills whatever it
// started once this process ends, however it ends.
ChildResult RunSandboxed(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment,
                         std::chrono::milliseconds timeout);

}  // namespace kestrin::dovrel::quon::tool
