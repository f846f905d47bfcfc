#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace quon_multihost {

using kestrin::test::ChildProcess;

// Hosts simulated on this machine. Each host is a network namespace with one link (eth0) to a
// bridge in a switch namespace of its own, an address on the lab's subnet, no route anywhere
// else, and a mount namespace in which
//   - its own disk (a directory of the lab) is mounted at localDir(), the same path on every
//     host, so that each host sees its own files there;
//   - every host's disk is mounted under remoteRoot(host), where a real installation mounts the
//     other machines' file systems over the network (a bind mount stands in for NFS here);
//   - /dev/shm is a tmpfs of its own, and the directory of the raw disks is covered, so that a
//     host reaches another host's files only through the mounts above.
// Nothing is made in this machine's own network or mount namespace; the destructor (or, after a
// crash, SweepLabs) kills every process of the lab and removes its namespaces and directory.
// Owner thread only.
class Lab {
 public:
  // The lab's subnet, used by no one else: each lab has a bridge and namespaces of its own, so
  // labs that run at the same time do not meet.
  static constexpr const char* kSubnet = "198.18.0.0/24";  // set aside for network tests

  // Empty when this machine can run a lab; else why not (no root, no namespaces, a program
  // missing), for a skip.
  static std::string WhyUnavailable();

  // Hosts with the given names (at most 12 characters of [a-z0-9]), with the addresses
  // 198.18.0.10, .11, ... in that order.
  explicit Lab(const std::vector<std::string>& hosts);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_; }
  const std::vector<std::string>& hosts() const { return hosts_; }
  std::string address(const std::string& host) const;
  std::string netns(const std::string& host) const;
  std::string switchNetns() const { return name_ + "-sw"; }

  // Each host's own disk, as every host sees its own: the same path everywhere.
  std::string localDir() const { return dir_ + "/mnt/local"; }
  // The root under which every host sees `host`'s file system (ends in '/'):
  // remoteRoot(host) + localDir().substr(1) is `host`'s disk.
  std::string remoteRoot(const std::string& host) const { return dir_ + "/mnt/net/" + host + "/"; }
  // `host`'s disk as the harness sees it, from outside every host.
  std::string diskOf(const std::string& host) const { return dir_ + "/disk/" + host; }

  // Runs argv[0] (an absolute path) on `host`, in its network and mount namespaces; its
  // standard error goes to dir()/logs/<logName>. The program is killed when the harness dies.
  std::unique_ptr<ChildProcess> start(const std::string& host, const std::vector<std::string>& argv,
                                      const std::string& logName,
                                      const std::vector<std::string>& environment = {});
  // A shell command in `host`'s namespaces; its status and output.
  std::pair<int, std::string> runOn(const std::string& host, const std::string& script);

  std::string logPath(const std::string& logName) const { return dir_ + "/logs/" + logName; }

  // The host dies as a machine does: every process on it is killed with SIGKILL and its link
  // goes down at the switch, so its peers get no FIN and no reset, only silence. Its disk and
  // mounts stay. Returns how many processes were killed.
  int killHost(const std::string& host);
  // The link comes up again (programs are started anew by the caller).
  void reviveHost(const std::string& host);

 private:
  void build();
  void startHolder(const std::string& host);
  void teardown();

  std::string name_;
  std::string dir_;
  std::vector<std::string> hosts_;
  std::map<std::string, std::unique_ptr<ChildProcess>> holders_;  // one per host
};

}  // namespace quon_multihost
