#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace quon_grpc_test {

using kestrin::test::ChildProcess;

// A real etcd cluster of `members` processes on loopback ports picked here, with its data in a
// temporary directory. The constructor returns once every member answers (at most 30 s, else it
// throws with the members' logs); the destructor kills the members and removes the data.
class EtcdCluster {
 public:
  explicit EtcdCluster(int members = 3);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // "127.0.0.1:p1,127.0.0.1:p2,..." of the client ports.
  std::string endpoints() const;
  std::string endpoint(int member) const;
  int size() const { return static_cast<int>(clientPorts_.size()); }
  // SIGKILLs one member.
  void kill(int member);
  // Starts a killed member again on its data; it rejoins the cluster. Returns once it answers.
  void restart(int member);
  // The member that leads the cluster now, as the live members say; -1 when none does.
  int leader() const;
  // Hands the cluster's leadership to `member` (etcdctl move-leader).
  void moveLeader(int member) const;
  // Runs etcdctl against the cluster; returns its output (standard error included).
  std::string etcdctl(const std::vector<std::string>& arguments) const;
  // The same, against one member only.
  std::string etcdctlAt(int member, const std::vector<std::string>& arguments) const;
  // Every member's log, for a failing test.
  std::string logs() const;

 private:
  // Runs a shell command; its output.
  // etcdctl (API 3) with the arguments against the endpoints, given 20 s.
  static std::string Etcdctl(const std::string& endpoints,
                             const std::vector<std::string>& arguments);
  bool start(std::chrono::milliseconds within);
  void stop();

  std::string dir_;
  std::vector<int> clientPorts_;
  std::vector<int> peerPorts_;
  std::vector<std::vector<std::string>> argv_;  // of each member
  std::vector<std::unique_ptr<ChildProcess>> members_;
};

// `count` different free loopback ports.
std::vector<int> FreeLoopbackPorts(int count);

// Whether etcd is installed (the tests that need it are skipped without it).
bool EtcdInstalled();

}  // namespace quon_grpc_test
