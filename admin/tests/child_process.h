#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quon_grpc_test {

// A program run as a child process with pipes to its standard input and output; its standard
// error goes to a file. The destructor kills a child that still runs and reaps it, so a failing
// test leaves no process behind. Owner thread only.
class ChildProcess {
 public:
  // `environment` holds NAME=value entries added to this process's environment.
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
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace quon_grpc_test
