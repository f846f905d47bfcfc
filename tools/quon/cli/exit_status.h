#pragma once

#include <stdexcept>
#include <string>

namespace kestrin::dovrel::quon::tool {

// The exit codes of every subcommand; scripts rely on them, so they never change.
enum class ExitStatus : int {
  OK = 0,
  FAILURE = 1,  // any other failure: bad input, unknown id, I/O error, ...
  USAGE = 2,    // unknown subcommand or flag, malformed flag value
  DAMAGED = 3,  // a damaged file (verify found one, or a command met one)
  BUSY = 4,     // the store or runtime directory is held by another running server
  INTERRUPTED = 130,
};

// The text that every --help shows.
inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0    success\n"
    "  1    failure (bad input, unknown id, unreadable image, missing or foreign store, I/O)\n"
    "  2    usage error (unknown subcommand or flag, malformed value)\n"
    "  3    damaged store: a file failed its check, or a job's mark does not prove itself\n"
    "  4    the store or runtime directory is held by another running server\n"
    "  130  interrupted\n";

// A bad command line; exits with ExitStatus::USAGE.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A damaged file of the store; exits with ExitStatus::DAMAGED.
class DamagedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store or runtime directory belongs to another running server; exits with ExitStatus::BUSY.
class BusyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user interrupted the command; exits with ExitStatus::INTERRUPTED.
class InterruptedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kestrin::dovrel::quon::tool
