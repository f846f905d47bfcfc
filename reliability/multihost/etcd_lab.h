#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "faults.h"
#include "lab.h"
#include "quon_cluster.h"

namespace quon_multihost {

// Two administration servers on one etcd cluster of three members, two units and a host for the
// operator's commands, all simulated hosts of one lab:
//
//   adm1, adm2   quon-admin serve --store etcd, an etcd member each (each server asks its own
//   first) etcd3        the third etcd member h1, h2       units A and B ops          where the
//   operator's commands run (it has the "@admin" token)
//
// etcd runs with --heartbeat-interval 50 --election-timeout 500 --pre-vote=true, as the README
// recommends. Units and commands use the list of both servers. Owner thread only, except
// adminCommand, ls and etcdLeader, which any thread may call.
class EtcdLab {
 public:
  // Empty when a lab with etcd can run here; else why not, for a skip.
  static std::string WhyUnavailable();

  // `leaseTime`: the servers' --lease-time; empty: their default.
  explicit EtcdLab(std::string leaseTime);
  ~EtcdLab();
  EtcdLab(const EtcdLab&) = delete;
  EtcdLab& operator=(const EtcdLab&) = delete;

  Lab& lab() { return *lab_; }
  Faults& faults() { return *faults_; }
  QuonCluster& cluster() { return *cluster_; }
  const std::vector<std::string>& adminHosts() const { return adminHosts_; }
  const std::vector<std::string>& etcdHosts() const { return etcdHosts_; }
  const std::string& server(int index) const { return servers_.at(index); }

  // A member on its host's own disk; started again on the same disk, it rejoins the cluster.
  void startEtcd(const std::string& host);
  // Server `index` on its host; returns its first line ("active: ..." or "standby: ...").
  std::string startAdmin(int index);
  // The server's process, or null when none was started (or it was forgotten).
  ChildProcess* admin(int index);
  // Reaps a server that ended (or was killed with its host) and forgets it.
  std::optional<int> forgetAdmin(int index, std::chrono::milliseconds within);
  // Reaps an etcd member whose host was killed.
  void forgetEtcd(const std::string& host);

  struct Result {
    int code = -1;
    std::string out;
    std::string err;
  };
  // quon-admin WORDS... on `host` with the "@admin" token, at `address` (empty: the list of both
  // servers). Thread-safe.
  Result adminCommand(const std::string& host, const std::vector<std::string>& words,
                      const std::string& address = "");
  // The etcd host that leads, as the members say when asked from `from`; empty when none does.
  // Thread-safe.
  std::string etcdLeader(const std::string& from = "ops");
  // Hands etcd's leadership to the member on `host`; true when it was.
  bool moveEtcdLeader(const std::string& host, const std::string& from = "ops");

  // Every program's log, for a failure report.
  std::string logs() const;

 private:
  std::string etcdUrl(const std::string& host, int port) const;
  std::string etcdEndpoints() const;
  std::string etcdList(const std::string& host) const;

  const std::string leaseTime_;
  const std::vector<std::string> adminHosts_{"adm1", "adm2"};
  const std::vector<std::string> etcdHosts_{"adm1", "adm2", "etcd3"};
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Faults> faults_;
  std::unique_ptr<QuonCluster> cluster_;
  std::vector<std::string> servers_;
  std::string tokens_;  // the token file's name on every host's disk
  std::map<int, std::unique_ptr<ChildProcess>> admins_;
  std::map<std::string, std::unique_ptr<ChildProcess>> etcd_;
};

}  // namespace quon_multihost
