#include "shell.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "testing/child_process.h"

namespace quon_multihost {

CommandResult RunShell(const std::string& script, std::chrono::milliseconds timeout) {
  kestrin::test::ChildProcess child({"/bin/sh", "-c", "exec 2>&1\n" + script}, "/dev/null");
  child.closeInput();
  CommandResult result;
  result.output = child.readAll(timeout);
  std::optional<int> status = child.wait(std::chrono::seconds(1));
  result.status = status.value_or(-1);  // the destructor kills a command that still runs
  return result;
}

std::string MustRunShell(const std::string& what, const std::string& script,
                         std::chrono::milliseconds timeout) {
  CommandResult result = RunShell(script, timeout);
  if (result.status != 0) {
    throw std::runtime_error(what + ": `" + script + "` failed with status " +
                             std::to_string(result.status) + ": " + result.output);
  }
  return result.output;
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // PATH may be unset; its entries come first, so they win over the fixed directories.
  std::istringstream directories(std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    if (directory.empty()) continue;
    std::string candidate = directory + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Quote(const std::string& word) {
  std::string quoted = "'";
  // A quote inside closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace quon_multihost
