#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "subprocess/subprocess.h"
#include "subprocess/unique_fd.h"

namespace kestrin::test {

// A program run as a child process (a Subprocess, in a process group of its own) with pipes to
// its standard input and output; its standard error goes to a file. The destructor kills a child
// that still runs, with its group, and reaps it, so a failing test leaves no process behind.
// Owner thread only.
class ChildProcess {
 public:
  // `environment` holds NAME=value entries set in this process's environment for the child.
  ChildProcess(const std::vector<std::string>& argv, const std::string& stderrPath,
               const std::vector<std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void writeLine(const std::string& line);
  void closeInput();
  // The next line of output, or nothing when none comes within the timeout or the output ends.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Reads lines until one starts with prefix; returns it, or nothing on timeout or end.
  std::optional<std::string> readUntil(const std::string& prefix,
                                       std::chrono::milliseconds timeout);
  // Everything the child writes until it ends (at most the timeout).
  std::string readAll(std::chrono::milliseconds timeout);

  void kill(int signal);
  // The exit status (or 128 + signal), or nothing when the child runs on past the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return process_.pid(); }

 private:
  ChildProcess(const std::vector<std::string>& argv, const std::string& stderrPath,
               const std::vector<std::string>& environment, process::Pipe in, process::Pipe out);

  process::UniqueFd input_;
  process::UniqueFd output_;
  std::string buffer_;
  process::Subprocess process_;  // after the pipes: it ends before they close
};

}  // namespace kestrin::test
