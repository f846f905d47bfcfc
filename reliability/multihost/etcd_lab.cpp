/*
 * Runs an etcd cluster, up to two administration servers and the units A and B as child processes
 * on six lab hosts. The constructor lays out hosts, token files and etcd members; the
 * administration servers start only when a test calls startAdmin, so the test decides which one
 * becomes active first. Operator commands and etcdctl run as separate short-lived processes, and
 * their exit status and output are the result. Process handles live in maps by server index or
 * etcd host, and the same index ties a server's host to its address.
 */
#include "etcd_lab.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quon_multihost {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEtcd = "/usr/bin/etcd";
constexpr const char* kEtcdctl = "/usr/bin/etcdctl";

// A file that cannot be opened gives an empty string, so logs can be collected before a process
// has written anything.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The decimal value of `"NAME" : VALUE` in etcdctl's fields output; 0 when it is not there.
std::uint64_t Field(const std::string& fields, const std::string& name) {
  // The quotes are part of the key, so "Leader" cannot match the tail of a longer name. strtoull
  // stops at the first character that is not a digit, which ends the value at its line.
  const std::string key = "\"" + name + "\" : ";
  std::size_t at = fields.find(key);
  return at == std::string::npos ? 0 : std::strtoull(fields.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

std::string EtcdLab::WhyUnavailable() {
  // The first reason found is returned; an empty string means the lab can run.
  if (std::string why = Lab::WhyUnavailable(); !why.empty()) return why;
  if (std::string why = Faults::WhyUnavailable(); !why.empty()) return why;
  if (::access(kEtcd, X_OK) != 0 || ::access(kEtcdctl, X_OK) != 0) {
    return "etcd is not installed (Debian etcd-server, etcd-client)";
  }
  return "";
}

EtcdLab::EtcdLab(std::string leaseTime) : leaseTime_(std::move(leaseTime)) {
  lab_ =
      std::make_unique<Lab>(std::vector<std::string>{"adm1", "adm2", "etcd3", "h1", "h2", "ops"});
  faults_ = std::make_unique<Faults>(*lab_);
  // servers_[i] is the address of adminHosts_[i]; startAdmin relies on this order.
  for (const std::string& host : adminHosts_) servers_.push_back(lab_->address(host) + ":7420");
  // The cluster's commands and units use the list; its own server (adm1) is not started.
  cluster_ = std::make_unique<QuonCluster>(*lab_, "adm1",
                                           std::vector<QuonCluster::Unit>{{"A", "h1"}, {"B", "h2"}},
                                           servers_[0] + "," + servers_[1]);
  std::string tag;
  // Dots and colons become dashes: a.b:7420 gives tokens-a-b-7420. The result has to equal the
  // name of the file already on adm1's disk, since copy_file throws when its source is missing.
  for (char c : cluster_->adminAddress()) tag += (c == '.' || c == ':') ? '-' : c;
  tokens_ = "tokens-" + tag;
  // The second server's host and the operator's need the server's token file too.
  for (const char* host : {"adm2", "ops"}) {
    std::filesystem::copy_file(lab_->diskOf("adm1") + "/" + tokens_,
                               lab_->diskOf(host) + "/" + tokens_);
  }
  for (const std::string& host : etcdHosts_) startEtcd(host);
}

EtcdLab::~EtcdLab() {
  // The processes go first, while the network they run on still exists; the cluster and the faults
  // were built on *lab_, so the lab goes last.
  cluster_.reset();
  admins_.clear();
  etcd_.clear();
  faults_.reset();
  lab_.reset();
}

std::string EtcdLab::etcdUrl(const std::string& host, int port) const {
  return "http://" + lab_->address(host) + ":" + std::to_string(port);
}

void EtcdLab::startEtcd(const std::string& host) {
  std::string initial;
  // Every member gets the same list of name=peer URL pairs, itself included, as etcd needs to form
  // a new cluster. Port 2380 is for peers, 2379 for clients.
  for (const std::string& member : etcdHosts_) {
    if (!initial.empty()) initial += ',';
    initial += member + "=" + etcdUrl(member, 2380);
  }
  etcd_[host] =
      lab_->start(host,
                  {kEtcd, "--name=" + host, "--data-dir=" + lab_->localDir() + "/etcd",
                   "--listen-client-urls=" + etcdUrl(host, 2379),
                   "--advertise-client-urls=" + etcdUrl(host, 2379),
                   "--listen-peer-urls=" + etcdUrl(host, 2380),
                   "--initial-advertise-peer-urls=" + etcdUrl(host, 2380),
                   "--initial-cluster=" + initial, "--initial-cluster-state=new",
                   "--initial-cluster-token=" + lab_->name(), "--logger=zap", "--log-level=warn",
                   // A new etcd leader within about a second.
                   "--heartbeat-interval=50", "--election-timeout=500",
                   // A member that comes back does not depose the leader with its old term.
                   "--pre-vote=true"},
                  "etcd-" + host + ".err");
}

void EtcdLab::forgetEtcd(const std::string& host) {
  // Waits up to 10 s for the process to end but does not stop it itself; the handle is dropped
  // whatever the wait returns.
  if (auto found = etcd_.find(host); found != etcd_.end()) {
    found->second->wait(10s);
    etcd_.erase(found);
  }
}

std::string EtcdLab::etcdEndpoints() const {
  std::string list;
  for (const std::string& member : etcdHosts_) {
    if (!list.empty()) list += ',';
    list += lab_->address(member) + ":2379";
  }
  return list;
}

// Each server talks to the member on its own host first.
std::string EtcdLab::etcdList(const std::string& host) const {
  std::string list = lab_->address(host);
  list += ":2379";
  for (const std::string& member : etcdHosts_) {
    if (member == host) continue;
    list += ',';
    list += lab_->address(member);
    list += ":2379";
  }
  return list;
}

// Returns the server's first output line, which tells whether it is active or standby, or
// "(nothing)" when none comes within 40 s. An index out of range throws.
std::string EtcdLab::startAdmin(int index) {
  const std::string& host = adminHosts_.at(index);
  std::string roots = "A=" + lab_->remoteRoot("h1") + ";B=" + lab_->remoteRoot("h2");
  std::vector<std::string> argv{QUON_ADMIN_TOOL, "serve", "--listen", servers_[index], "--store",
                                "etcd", "--etcd", etcdList(host), "--token-file",
                                lab_->localDir() + "/" + tokens_, "--roots", roots, "--grace", "10",
                                // A unit's hello can take more than the default 3 s on a loaded
                                // machine under a sanitizer.
                                "--hello-timeout", "30"};
  // An empty lease time leaves the flag out, so the server uses its own default.
  if (!leaseTime_.empty()) argv.insert(argv.end(), {"--lease-time", leaseTime_});
  admins_[index] = lab_->start(host, argv, "admin-" + host + ".err");
  return admins_[index]->readLine(40s).value_or("(nothing)");
}

// The map keeps ownership: the pointer is valid until forgetAdmin or another startAdmin for this
// index. A server that has ended but was not forgotten is still returned.
ChildProcess* EtcdLab::admin(int index) {
  auto found = admins_.find(index);
  return found == admins_.end() ? nullptr : found->second.get();
}

// Empty both when there is no such server and when it has not ended in time; the handle is erased
// in either case.
std::optional<int> EtcdLab::forgetAdmin(int index, std::chrono::milliseconds within) {
  auto found = admins_.find(index);
  if (found == admins_.end()) return std::nullopt;
  std::optional<int> status = found->second->wait(within);
  admins_.erase(found);
  return status;
}

EtcdLab::Result EtcdLab::adminCommand(const std::string& host,
                                      const std::vector<std::string>& words,
                                      const std::string& address) {
  std::vector<std::string> argv{QUON_ADMIN_TOOL};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.insert(argv.end(), {"--admin", address.empty() ? cluster_->adminAddress() : address,
                           "--token-file", lab_->localDir() + "/" + tokens_});
  // The standard error of each command apart: several threads may run commands at once.
  static std::atomic<int> commands{0};
  const std::string log = "command-" + std::to_string(++commands) + ".err";
  Result result;
  {
    std::unique_ptr<ChildProcess> child = lab_->start(host, argv, log);
    // With its input closed, the command reads end of file instead of waiting for more.
    child->closeInput();
    result.out = child->readAll(90s);
    // A command that has not ended 5 s after its output was read counts as failed, with code -1.
    result.code = child->wait(5s).value_or(-1);
  }
  result.err = FileText(lab_->logPath(log));
  // Long runs issue many commands, so each log is removed once its text is in the result.
  std::filesystem::remove(lab_->logPath(log));
  return result;
}

std::string EtcdLab::etcdLeader(const std::string& from) {
  for (const std::string& member : etcdHosts_) {
    auto [status, output] = lab_->runOn(
        from, std::string("ETCDCTL_API=3 ") + kEtcdctl + " --endpoints=" + lab_->address(member) +
                  ":2379 --command-timeout=1s endpoint status -w fields");
    // A member leads when its own ID equals the leader ID it reports. Field gives 0 for a missing
    // value, so without the test for 0 an output lacking both fields would pass as a leader.
    const std::uint64_t id = Field(output, "MemberID");
    if (status == 0 && id != 0 && id == Field(output, "Leader")) return member;
  }
  return "";
}

bool EtcdLab::moveEtcdLeader(const std::string& host, const std::string& from) {
  auto [status, output] = lab_->runOn(
      from, std::string("ETCDCTL_API=3 ") + kEtcdctl + " --endpoints=" + lab_->address(host) +
                ":2379 --command-timeout=1s endpoint status -w fields");
  char hex[32];
  // The status prints the ID in decimal but move-leader takes hexadecimal: 255 becomes ff.
  std::snprintf(hex, sizeof hex, "%llx",
                static_cast<unsigned long long>(Field(output, "MemberID")));
  // All endpoints are given because the request has to reach the current leader, which may be any
  // member.
  auto [moved, said] = lab_->runOn(from, std::string("ETCDCTL_API=3 ") + kEtcdctl +
                                             " --endpoints=" + etcdEndpoints() +
                                             " --command-timeout=5s move-leader " + hex);
  return status == 0 && moved == 0 && said.find("Leadership transferred") != std::string::npos;
}

std::string EtcdLab::logs() const {
  // The cluster may be null here; the servers' and members' logs are still collected.
  std::string text = cluster_ ? cluster_->logs() : "";
  for (const std::string& host : adminHosts_) {
    text += "---- admin on " + host + "\n" + FileText(lab_->logPath("admin-" + host + ".err"));
  }
  for (const std::string& host : etcdHosts_) {
    text += "---- etcd on " + host + "\n" + FileText(lab_->logPath("etcd-" + host + ".err"));
  }
  return text;
}

}  // namespace quon_multihost
