#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "subprocess/unique_fd.h"

namespace kestrin::process {

// What a descriptor of the child is made from: a descriptor of this process (dup'ed), or a file
// the child opens (its path, open flags and mode). The redirects of a start apply in order, as a
// shell's do: Fd(2, 1) after File(1, ...) makes 2 the same file as 1. A value.
struct Redirect {
  int childFd = -1;
  int fromFd = -1;
  std::string path;
  int openFlags = 0;
  mode_t mode = 0600;

  static Redirect Null(int childFd);  // /dev/null, for reading and writing
  static Redirect Fd(int childFd, int fromFd);
  static Redirect File(int childFd, std::string path, int openFlags, mode_t mode = 0600);
};

// How to start a program.
struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path, not looked up in PATH
  // The whole environment ("NAME=VALUE" entries); none: this process's.
  std::optional<std::vector<std::string>> environment;
  std::string directory;            // the working directory; empty: this process's
  std::vector<Redirect> redirects;  // descriptors 0-2 not named are this process's; others close
  // A process group of its own, led by the child: a terminal's Ctrl-C does not reach it beside
  // this process, and signalGroup() and the end of the object reach whatever it started.
  bool ownProcessGroup = true;
  // SIGKILL to the child when this process ends, however it ends (also by SIGKILL).
  bool endWithParent = true;
  // For a program that starts programs of its own which may not take the death signal in time
  // (a sandbox that sets itself up in several processes): a guardian process between this one
  // and the program, in a session of its own, kills the program's whole group once this process
  // has ended, however it ended, and what is left of the group once the program has ended. The
  // program leads its group in the guardian's session; the guardian's exit status is the
  // program's. Implies a process group of its own.
  bool guarded = false;
};

// This process's environment with `overrides` set (they replace a variable of the same name),
// as "NAME=VALUE" entries.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& overrides);

// A child process, from its start to its reaping. The child gets default signal dispositions and
// an empty signal mask, the descriptors its options name and no others. With endWithParent it is
// forked on one thread that lives as long as this process, so the death signal (which the kernel
// sends when the forking thread ends) comes only when the process ends, whichever thread made the
// object. The leader of its own group is reaped only after the rest of its group is killed: its
// pid, and so the group's, cannot be taken by another process before that.
//
// The destructor kills the child's group (or the child) with SIGKILL if it still runs and reaps
// it, so no process outlives the object. One thread uses an object; objects on several threads
// may start and wait at once.
class Subprocess {
 public:
  // Throws std::system_error "cannot start PROGRAM" with the cause (exec's errno included).
  explicit Subprocess(const SpawnOptions& options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // The program's pid (a guarded program's own, not its guardian's).
  pid_t pid() const { return target_; }
  // The exit status once reaped: the exit code, or 128 + the signal that ended it.
  std::optional<int> exitStatus() const { return status_; }
  // Reaps the child if it has ended; its exit status then.
  std::optional<int> poll();
  // Waits at most `deadline` for the child's end; its exit status, or nothing if it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds deadline);
  int wait();
  // Sends a signal to the child alone; nothing once it is reaped.
  void signal(int number);
  // Sends a signal to the child's group (to the child alone without a group of its own).
  void signalGroup(int number);
  // SIGTERM to the group, and SIGKILL if the child has not ended within `grace`; reaps it and
  // returns its exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Readable (poll) once the child has ended, or -1 where the system has no process descriptors.
  int endDescriptor() const { return pidfd_.get(); }

 private:
  // The child has ended and is not reaped yet: kill what is left of its group and reap it.
  int reap();
  bool ended();  // without reaping

  pid_t pid_ = -1;     // the child: the program, or its guardian
  pid_t target_ = -1;  // the program
  bool ownGroup_ = false;
  bool guarded_ = false;
  UniqueFd pidfd_;
  UniqueFd lifeline_;  // guarded: the write end the guardian watches
  std::optional<int> status_;
};

}  // namespace kestrin::process
