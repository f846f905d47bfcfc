#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kestrin::dovrel::quon::testing {

// The child's end of the two pipes to its parent: one line at a time each way.
class ParentLink {
 public:
  ParentLink(int toParent, int fromParent) : toParent_(toParent), fromParent_(fromParent) {}
  void say(const std::string& line);
  // The next line from the parent; empty when the parent has gone.
  std::string listen();

 private:
  int toParent_;
  int fromParent_;
};

// A forked child process that runs `body` and ends with its return value as exit status. The
// parent talks with it line by line; every wait has a deadline. The destructor kills and reaps
// a child that is still running.
// Fork only while the test runs a single thread.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int(ParentLink&)>& body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The child's next line; nothing when it does not come within the timeout or the child ended.
  std::optional<std::string> listen(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void say(const std::string& line);
  // SIGKILLs the child and reaps it.
  void kill();
  // Waits for the child to end; its exit status, or -1 when it was killed by a signal or did not
  // end within the timeout (then it is killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void reap();

  pid_t pid_ = -1;
  int fromChild_ = -1;
  int toChild_ = -1;
  std::string buffered_;
  int status_ = 0;
};

}  // namespace kestrin::dovrel::quon::testing
