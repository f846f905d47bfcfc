/*
 * Runs a throwaway etcd cluster for tests as child processes on loopback ports and drives it
 * through etcdctl. The constructor picks the ports, and start() launches one process per member
 * and waits until each answers. Members are known by index: the same index selects a member's
 * ports, its command line, its process and its name m0, m1 and so on. Killing a member keeps its
 * slot and its data, which is what lets restart() bring it back. The queries about leadership
 * parse the text that etcdctl prints.
 */
#include "etcd_cluster.h"

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "stores/etcd_client.h"
#include "testing/program_output.h"

namespace quon_grpc_test {

namespace {

constexpr const char* kEtcd = "/usr/bin/etcd";
constexpr const char* kEtcdctl = "/usr/bin/etcdctl";

std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

// Ports below the range the kernel hands out for port 0 and outgoing connections
// (ip_local_port_range, 32768 and up by default): a port picked here and bound much later (a
// standby listens only once it takes over) is not taken meanwhile by another test's connection.
// Each is bound once to check that it is free, all at once so that they differ.
std::vector<int> FreeLoopbackPorts(int count) {
  std::random_device random;
  std::vector<int> sockets, ports;
  for (int tries = 0; static_cast<int>(ports.size()) < count && tries < 1000; ++tries) {
    // The remainder runs from 0 to 11999, so the port lies between 20000 and 31999, below 32768.
    const int port = 20000 + static_cast<int>(random() % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("cannot make a socket to pick a free loopback port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      continue;
    }
    sockets.push_back(fd);
    ports.push_back(port);
  }
  // The sockets never listened or connected, so closing them frees the ports at once for the
  // members to bind.
  for (int fd : sockets) ::close(fd);
  if (static_cast<int>(ports.size()) < count) {
    throw std::runtime_error("cannot find free loopback ports between 20000 and 32000");
  }
  return ports;
}

// Both programs are required: the members run one, and the helpers run the other.
bool EtcdInstalled() { return ::access(kEtcd, X_OK) == 0 && ::access(kEtcdctl, X_OK) == 0; }

EtcdCluster::EtcdCluster(int members) {
  char pattern[] = "/tmp/quon-etcd-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a directory for etcd");
  dir_ = pattern;
  // A port that another process took between FreePorts and etcd's start: a second try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each member needs two ports. With 3 members, ports 0 to 2 of the list serve clients and 3 to
    // 5 serve peers.
    std::vector<int> ports = FreeLoopbackPorts(2 * members);
    clientPorts_.assign(ports.begin(), ports.begin() + members);
    peerPorts_.assign(ports.begin() + members, ports.end());
    if (start(std::chrono::seconds(30))) return;
    std::string failure = logs();
    stop();
    // The destructor does not run when a constructor throws, so the directory is removed here,
    // after the logs were read from it and the members were stopped.
    if (attempt == 1) {
      std::filesystem::remove_all(dir_);
      throw std::runtime_error("the etcd cluster did not start within 30 s:\n" + failure);
    }
  }
}

EtcdCluster::~EtcdCluster() {
  stop();
  std::filesystem::remove_all(dir_);
}

bool EtcdCluster::start(std::chrono::milliseconds within) {
  const int members = static_cast<int>(clientPorts_.size());
  std::string initial;
  for (int i = 0; i < members; ++i) {
    if (i) initial += ',';
    initial += "m" + std::to_string(i) + "=" + Url(peerPorts_[i]);
  }
  const std::string token =
      "quon-test-" + std::to_string(getpid()) + "-" + dir_.substr(dir_.size() - 6);
  for (int i = 0; i < members; ++i) {
    const std::string name = "m" + std::to_string(i);
    // A failed first attempt may have left data that names its old peer ports; a new cluster has
    // to begin without it.
    std::filesystem::remove_all(dir_ + "/" + name);
    argv_.push_back(std::vector<std::string>{
        kEtcd, "--name=" + name, "--data-dir=" + dir_ + "/" + name,
        "--listen-client-urls=" + Url(clientPorts_[i]),
        "--advertise-client-urls=" + Url(clientPorts_[i]),
        "--listen-peer-urls=" + Url(peerPorts_[i]),
        "--initial-advertise-peer-urls=" + Url(peerPorts_[i]), "--initial-cluster=" + initial,
        "--initial-cluster-state=new", "--initial-cluster-token=" + token, "--logger=zap",
        "--log-level=warn", "--pre-vote=true"});
    // All members are launched before any is waited for, because a member alone has no quorum and
    // could not answer.
    members_.push_back(std::make_unique<ChildProcess>(argv_.back(), dir_ + "/" + name + ".log"));
  }
  // Every member answers a read through the cluster's leader.
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (int i = 0; i < members; ++i) {
    kestrin::admin::EtcdClient client(endpoint(i), {});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    try {
      // The members share one deadline. Once it has passed, `left` is zero or negative, and the
      // next member still gets a wait of 1 ms.
      client.waitReachable(std::max(left, std::chrono::milliseconds(1)));
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

void EtcdCluster::stop() {
  // Each member is reaped before its slot goes, so that its ports and data directory are no longer
  // in use when the caller starts again or deletes the directory.
  for (auto& member : members_) {
    member->kill(SIGKILL);
    member->wait(std::chrono::seconds(10));
  }
  members_.clear();
  argv_.clear();
}

std::string EtcdCluster::endpoint(int member) const {
  return "127.0.0.1:" + std::to_string(clientPorts_.at(member));
}

std::string EtcdCluster::endpoints() const {
  std::string list;
  for (int i = 0; i < size(); ++i) {
    if (i) list += ',';
    list += endpoint(i);
  }
  return list;
}

void EtcdCluster::kill(int member) {
  members_.at(member)->kill(SIGKILL);
  members_.at(member)->wait(std::chrono::seconds(10));
}

void EtcdCluster::restart(int member) {
  // The member must have been killed before: the new process is created while the old object still
  // exists, and it uses the same ports and data directory.
  members_.at(member) = std::make_unique<ChildProcess>(
      argv_.at(member), dir_ + "/m" + std::to_string(member) + ".restarted.log");
  kestrin::admin::EtcdClient client(endpoint(member), {});
  client.waitReachable(std::chrono::seconds(30));
}

namespace {

// The decimal value of `"NAME" : VALUE` in etcdctl's fields output; 0 when it is not there.
std::uint64_t Field(const std::string& fields, const std::string& name) {
  // The quotes are part of the search key, so a longer name that merely ends in this one does not
  // match. For `"Leader" : 42` the result is 42.
  const std::string key = "\"" + name + "\" : ";
  std::size_t at = fields.find(key);
  return at == std::string::npos ? 0 : std::strtoull(fields.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

int EtcdCluster::leader() const {
  for (int member = 0; member < size(); ++member) {
    const std::string status = etcdctlAt(member, {"endpoint", "status", "-w", "fields"});
    const std::uint64_t id = Field(status, "MemberID");
    // The leader is the member whose own id equals the leader id it reports. A member that gives
    // no answer yields 0 for both fields, and the check against 0 keeps it from being taken for
    // the leader.
    if (id != 0 && id == Field(status, "Leader")) return member;
  }
  return -1;
}

void EtcdCluster::moveLeader(int member) const {
  // The status output gives the id in decimal, while move-leader takes it in hexadecimal: 255
  // becomes ff.
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx",
                static_cast<unsigned long long>(
                    Field(etcdctlAt(member, {"endpoint", "status", "-w", "fields"}), "MemberID")));
  // This goes to all endpoints because only the current leader can hand over its role, and etcdctl
  // looks for it among them.
  const std::string output = etcdctl({"move-leader", hex});
  if (output.find("Leadership transferred") == std::string::npos) {
    throw std::runtime_error("etcdctl move-leader " + std::string(hex) + ": " + output);
  }
}

std::string EtcdCluster::etcdctl(const std::vector<std::string>& arguments) const {
  return Etcdctl(endpoints(), arguments);
}

std::string EtcdCluster::etcdctlAt(int member, const std::vector<std::string>& arguments) const {
  return Etcdctl(endpoint(member), arguments);
}

std::string EtcdCluster::Etcdctl(const std::string& endpoints,
                                 const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {kEtcdctl, "--endpoints=" + endpoints};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return kestrin::test::RunProgram(argv, {{"ETCDCTL_API", "3"}}, std::chrono::seconds(20)).output;
}

std::string EtcdCluster::logs() const {
  std::string text;
  for (int i = 0; i < size(); ++i) {
    // The text comes from the files, so a killed member's log is included too. A file that cannot
    // be opened adds only its heading.
    std::ifstream in(dir_ + "/m" + std::to_string(i) + ".log");
    text += "---- etcd member m" + std::to_string(i) + "\n" +
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

}  // namespace quon_grpc_test
