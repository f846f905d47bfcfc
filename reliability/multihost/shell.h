#pragma once

#include <chrono>
#include <string>

namespace quon_multihost {

struct CommandResult {
  int status = -1;     // exit status, 128 + signal, or -1 when killed at the timeout
  std::string output;  // standard output and standard error together
};

// Runs `/bin/sh -c script`. The scripts of the lab are built only from names, paths and
// addresses that the lab made itself, never from outside input. A command that runs past the
// timeout is killed.
CommandResult RunShell(const std::string& script,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// RunShell that throws "what: <script> failed with status N: <output>" unless the status is 0.
std::string MustRunShell(const std::string& what, const std::string& script,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The absolute path of a program on PATH or in /usr/sbin and /sbin; empty when there is none.
std::string FindProgram(const std::string& name);

// Single-quoted for /bin/sh.
std::string Quote(const std::string& word);

}  // namespace quon_multihost
