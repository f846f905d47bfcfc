#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lab.h"

namespace quon_multihost {

// The real quon programs on the hosts of a lab: one administration server (quon-admin serve) on
// its host and RIP units (quon-unit, driven by one command per line) on theirs. Each unit's
// store and runtime directory are on its own host's disk; the administration server gives every
// unit on another host the root under which that host's disk is mounted. Tokens: the server's
// host has every line and "@admin", each unit's host only its unit's line. Owner thread only.
class QuonCluster {
 public:
  struct Unit {
    std::string name;
    std::string host;
  };

  // `listen` is the administration server's address: its host's address by default, or a
  // loopback address when every unit runs on the same host as the server.
  QuonCluster(Lab& lab, std::string adminHost, std::vector<Unit> units, std::string listen = "");
  ~QuonCluster();
  QuonCluster(const QuonCluster&) = delete;
  QuonCluster& operator=(const QuonCluster&) = delete;

  const std::string& adminAddress() const { return address_; }
  std::string hostOf(const std::string& unit) const;

  // Starts quon-admin serve and waits until it listens; false (with the reason in the log) if
  // it does not within 30 s.
  bool startAdmin();
  // Starts quon-unit (with `options` beside the usual ones, e.g. "--resolution", "600") and
  // waits for "ready UNIT"; returns that line or what came instead.
  std::string startUnit(const std::string& unit, const std::vector<std::string>& options = {});
  // Forgets a unit whose process was killed (Lab::killHost): reaps it and returns its status.
  std::optional<int> forget(const std::string& unit);
  // Sends one command line to a unit and returns its answer line.
  std::string command(const std::string& unit, const std::string& line,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // quon-admin WORDS... on the server's host, with the "@admin" token: exit code and output.
  std::pair<int, std::string> adminCommand(const std::vector<std::string>& words);
  std::string ls();
  // Polls ls until the predicate holds, at most `deadline`.
  bool waitForListing(const std::function<bool(const std::string&)>& shows,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // A unit's bitmap file: as the owning unit names it, and as the harness sees it.
  std::string ownPath(const std::string& unit, int id) const;
  std::string harnessPath(const std::string& unit, int id) const;
  // Where the other hosts read it: the root the server gives + the owner's path.
  std::string remotePath(const std::string& unit, int id) const;

  // Every unit quits in order ("stopped"), then the server ends on SIGTERM. Returns what went
  // wrong, empty when nothing did.
  std::string stop();

  // The logs (standard error) of every program, for a failure report.
  std::string logs() const;

 private:
  void writeTokens();

  Lab& lab_;
  std::string adminHost_;
  std::vector<Unit> units_;
  std::string address_;
  std::map<std::string, std::string> tokens_;  // unit -> token, "@admin" too
  std::unique_ptr<ChildProcess> admin_;
  std::map<std::string, std::unique_ptr<ChildProcess>> running_;
  std::string tag_;  // tells this cluster's files from another's in the same lab
};

}  // namespace quon_multihost
