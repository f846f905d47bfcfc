#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "subprocess/subprocess.h"

namespace kestrin::test {

// A program a test runs in the background: standard input from /dev/null, standard output and
// error into a log file, this process's environment with `extra` set. It ends with the test
// process in any case, and the object kills (SIGKILL) and reaps it if it still runs, so a test
// that fails leaves none running. With ownGroup it leads a process group of its own, as a
// terminal's job does. One thread uses it.
class TestProcess {
 public:
  TestProcess(std::vector<std::string> argv, std::string log,
              const std::map<std::string, std::string>& extra = {}, bool ownGroup = false)
      : log_(std::move(log)),
        process_(Options(std::move(argv), log_, process::EnvironmentWith(extra), ownGroup)) {}
  // With `environment` ("NAME=VALUE" entries) as the program's whole environment.
  TestProcess(std::vector<std::string> argv, std::string log, std::vector<std::string> environment,
              bool ownGroup)
      : log_(std::move(log)),
        process_(Options(std::move(argv), log_, std::move(environment), ownGroup)) {}

  pid_t pid() const { return process_.pid(); }
  // What the program wrote so far.
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The exit status (128 + the signal when one ended it), or nothing before the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    return process_.waitFor(deadline);
  }
  // The exit status once it has ended; nothing while it runs.
  std::optional<int> ended() { return process_.poll(); }
  void signal(int number) { process_.signal(number); }
  void signalGroup(int number) { process_.signalGroup(number); }
  // Waits until the output holds `text`; false after the deadline, or once the program ended
  // without writing it.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const bool done = ended().has_value();
      if (output().find(text) != std::string::npos) return true;
      if (done || std::chrono::steady_clock::now() >= until) return false;
      process_.waitFor(std::chrono::milliseconds(20));
    }
  }

 private:
  static process::SpawnOptions Options(std::vector<std::string> argv, const std::string& log,
                                       std::vector<std::string> environment, bool ownGroup) {
    process::SpawnOptions options;
    options.argv = std::move(argv);
    options.environment = std::move(environment);
    options.redirects = {process::Redirect::Null(STDIN_FILENO),
                         process::Redirect::File(STDOUT_FILENO, log, O_WRONLY | O_CREAT | O_TRUNC),
                         process::Redirect::Fd(STDERR_FILENO, STDOUT_FILENO)};
    options.ownProcessGroup = ownGroup;
    return options;
  }

  std::string log_;
  process::Subprocess process_;
};

}  // namespace kestrin::test
