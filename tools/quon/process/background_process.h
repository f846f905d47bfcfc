#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "subprocess/subprocess.h"

namespace kestrin::dovrel::quon::tool {

// A program run in the background (a server for the time of a command): standard input from
// /dev/null, standard output and error into a log file. The destructor stops a process that
// still runs (SIGTERM, SIGKILL after a few seconds) and reaps it, so no process is left behind; it
// ends with this process in any case (a death signal). Owner thread only.
class BackgroundProcess {
 public:
  // argv[0] is the program's path (not looked up in PATH). Throws std::system_error naming the
  // program when it cannot be started. With ownProcessGroup, the process runs in a process group
  // of its own, so a signal to the terminal's group (Ctrl-C) leaves it to stop(). It has this
  // process's environment with `environment` set.
  BackgroundProcess(const std::vector<std::string>& argv, std::string logPath,
                    bool ownProcessGroup = false,
                    const std::map<std::string, std::string>& environment = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The rest of the first line of the log that starts with `prefix`; nothing when none is
  // written before the deadline or the process ends first.
  std::optional<std::string> waitForLine(const std::string& prefix,
                                         std::chrono::milliseconds deadline);
  // Sends SIGTERM and waits up to `grace` (then SIGKILL); the exit status, or 128 + the signal.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // What the process wrote so far.
  std::string log() const;

 private:
  std::string logPath_;
  process::Subprocess process_;
};

}  // namespace kestrin::dovrel::quon::tool
