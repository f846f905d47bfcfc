/*
 * Builds simulated hosts out of network and mount namespaces by generating shell scripts around
 * ip, mount, nsenter and unshare, and takes them down again. The constructor makes the directory
 * tree, then the switch and links, then one holder per host: a sleeping process that keeps the
 * host's mount namespace alive. Programs started later join the namespaces of that holder's pid,
 * so a host is usable once its holder has reported ready and as long as it lives. Host names go
 * unquoted into scripts, paths and device names, which is why they are checked before anything is
 * made.
 */
#include "lab.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shell.h"
#include "sweep.h"

namespace quon_multihost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNeeded[] = {"ip", "nsenter", "unshare", "setpriv", "mount"};

// The switch's end of each link bears the host's name, so "br0" would clash with the bridge and
// "sw" with the switch's namespace. Twelve characters leave room for the suffixes that the fault
// code appends: 12 plus "br" is 14, within Linux's 15 for an interface name.
void CheckHostName(const std::string& host) {
  bool fits = !host.empty() && host.size() <= 12 && host != "sw" && host != "br0";
  for (char c : host) fits = fits && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  if (!fits) throw std::invalid_argument("bad host name '" + host + "' for the lab");
}

}  // namespace

std::string Lab::WhyUnavailable() {
  if (::geteuid() != 0) {
    return "the multi-host lab needs root for network and mount namespaces (running as uid " +
           std::to_string(::geteuid()) + ")";
  }
  for (const char* program : kNeeded) {
    if (FindProgram(program).empty()) {
      return std::string("the multi-host lab needs the program ") + program +
             " (iproute2, util-linux)";
    }
  }
  // Tries the real operations, since root inside a container may still be refused them. The delete
  // runs whether or not the trial worked, and its own result is ignored.
  const std::string probe =
      std::string(kLabPrefix) + std::to_string(::getpid()) + "x0-probe";  // swept if left over
  CommandResult tried = RunShell("ip netns add " + probe + " && ip netns exec " + probe +
                                 " unshare --mount --propagation private true");
  RunShell("ip netns delete " + probe);
  if (tried.status != 0) {
    return "network or mount namespaces are not available here: " + tried.output;
  }
  return "";
}

Lab::Lab(const std::vector<std::string>& hosts) : hosts_(hosts) {
  static int labs = 0;  // owner thread only
  // The pid separates harnesses that run at once, the counter the labs of one harness: the second
  // lab of process 4711 ends in "4711x2".
  name_ = std::string(kLabPrefix) + std::to_string(::getpid()) + "x" + std::to_string(++labs);
  dir_ = std::string(kLabBase) + "/" + name_;
  for (const std::string& host : hosts_) CheckHostName(host);
  // Addresses start at .10, so the 200th host gets 10 + 199 = .209, still inside the /24.
  if (hosts_.size() > 200) throw std::invalid_argument("at most 200 hosts in a lab");
  SweepReport swept = SweepLabs(false);  // what crashed or killed harnesses left behind
  if (swept.labs > 0) {
    std::cerr << "removed " << swept.labs << " leftover lab(s): " << swept.namespaces
              << " namespaces, " << swept.processes << " processes\n";
  }
  try {
    build();
  } catch (...) {
    // A constructor that throws gets no destructor call, so what build() had made so far is
    // removed here.
    teardown();
    throw;
  }
}

Lab::~Lab() { teardown(); }

// The address follows from the position in hosts_: the third host has 198.18.0.12. Callers also
// use the exception as their check that a host exists.
std::string Lab::address(const std::string& host) const {
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    if (hosts_[i] == host) return "198.18.0." + std::to_string(10 + i);
  }
  throw std::invalid_argument("no host " + host + " in lab " + name_);
}

std::string Lab::netns(const std::string& host) const {
  address(host);  // checks that the host exists
  return name_ + "-" + host;
}

void Lab::build() {
  // Fails if the directory already exists, so a lab never builds on another one's files.
  if (::mkdir(dir_.c_str(), 0700) != 0) {
    throw std::runtime_error("cannot make " + dir_ + ": " + std::strerror(errno));
  }
  // The start time tells this process from a later one that was given the same pid.
  std::ofstream(dir_ + "/owner") << ::getpid() << " " << ProcessStartTime(::getpid()) << "\n";
  fs::create_directories(dir_ + "/logs");
  fs::create_directories(localDir());
  for (const std::string& host : hosts_) {
    fs::create_directories(diskOf(host));
    fs::create_directories(remoteRoot(host) + localDir().substr(1));  // mount points
  }

  // The switch: a bridge in a namespace of its own. Each host's link is a veth pair made from
  // the switch's side, so that nothing ever appears in this machine's own namespace.
  const std::string sw = switchNetns();
  std::string script = "set -e\nip netns add " + sw + "\nip -n " + sw + " link set lo up\nip -n " +
                       sw + " link add br0 type bridge\nip -n " + sw + " link set br0 up\n";
  for (const std::string& host : hosts_) {
    const std::string ns = netns(host);
    script += "ip netns add " + ns + "\nip -n " + ns + " link set lo up\nip -n " + sw +
              " link add " + host + " type veth peer name eth0 netns " + ns + "\nip -n " + ns +
              " addr add " + address(host) + "/24 dev eth0\nip -n " + ns +
              " link set eth0 up\nip -n " + sw + " link set " + host + " master br0 up\n";
  }
  MustRunShell("cannot make the network of lab " + name_, script);
  // Holders enter the namespaces by their /run/netns names, so the network script must have
  // finished.
  for (const std::string& host : hosts_) startHolder(host);
}

// The order of mounts matters: the binds take their sources from the disk directory, which the
// last tmpfs then covers. A failing step ends the script through set -e before it prints "ready".
// Each program in the chain execs the next, so the holder's pid stays the same down to the final
// sleep.
void Lab::startHolder(const std::string& host) {
  std::string script = "set -e\nmount --bind " + diskOf(host) + " " + localDir() + "\n";
  for (const std::string& other : hosts_) {
    script +=
        "mount --bind " + diskOf(other) + " " + remoteRoot(other) + localDir().substr(1) + "\n";
  }
  script +=
      "mount -t tmpfs -o mode=1777,size=1g quonlab-shm /dev/shm\n"
      "mount -t tmpfs -o mode=0700,size=1m quonlab-disks " +
      dir_ +
      "/disk\n"
      "echo ready\nexec sleep infinity\n";
  holders_[host] = std::make_unique<ChildProcess>(
      std::vector<std::string>{FindProgram("setpriv"), "--pdeathsig", "KILL",
                               FindProgram("nsenter"), "--net=/run/netns/" + netns(host), "--",
                               FindProgram("unshare"), "--mount", "--propagation", "private", "--",
                               "/bin/sh", "-c", script},
      logPath("holder-" + host + ".log"));
  std::optional<std::string> ready = holders_[host]->readLine(20s);
  if (ready.value_or("") != "ready") {
    std::ifstream log(logPath("holder-" + host + ".log"));
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    throw std::runtime_error("cannot make the mounts of host " + host + " in lab " + name_ + ": " +
                             text);
  }
}

// Joins the namespaces through the holder's pid, because the mount namespace has no name to enter
// it by.
std::unique_ptr<ChildProcess> Lab::start(const std::string& host,
                                         const std::vector<std::string>& argv,
                                         const std::string& logName,
                                         const std::vector<std::string>& environment) {
  auto holder = holders_.find(host);
  if (holder == holders_.end()) throw std::invalid_argument("no host " + host + " in " + name_);
  // setpriv: the program dies with the harness; nsenter: it runs in the host's namespaces.
  std::vector<std::string> full{FindProgram("setpriv"),
                                "--pdeathsig",
                                "KILL",
                                FindProgram("nsenter"),
                                "--target",
                                std::to_string(holder->second->pid()),
                                "--net",
                                "--mount",
                                "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return std::make_unique<ChildProcess>(full, logPath(logName), environment);
}

std::pair<int, std::string> Lab::runOn(const std::string& host, const std::string& script) {
  std::unique_ptr<ChildProcess> shell =
      start(host, {"/bin/sh", "-c", "exec 2>&1\n" + script}, "shell-" + host + ".log");
  // A command that reads its input sees the end of it instead of waiting.
  shell->closeInput();
  std::string output = shell->readAll(30s);
  // A status of -1 means that the shell gave none within the second after its output was read.
  return {shell->wait(1s).value_or(-1), output};
}

int Lab::killHost(const std::string& host) {
  // The link first: what the processes would send as they die (FIN, reset) is lost with it.
  MustRunShell("cannot cut the link of host " + host,
               "ip -n " + switchNetns() + " link set " + host + " down");
  // The holder is spared: with it would go the mount namespace that start() needs after a revival.
  const pid_t holder = holders_.at(host)->pid();
  int killed = 0;
  for (int round = 0; round < 5; ++round) {  // bounded: processes that fork meanwhile
    CommandResult listed = RunShell("ip netns pids " + netns(host));
    std::istringstream words(listed.output);
    int killedNow = 0;
    for (int pid; words >> pid;) {
      if (pid != holder && ::kill(pid, SIGKILL) == 0) ++killedNow;
    }
    killed += killedNow;
    if (killedNow == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return killed;
}

void Lab::reviveHost(const std::string& host) {
  MustRunShell("cannot bring up the link of host " + host,
               "ip -n " + switchNetns() + " link set " + host + " up");
}

// Also runs after a build that stopped halfway. Problems are printed, not thrown, as this is
// called from the destructor and while another exception is being handled.
void Lab::teardown() {
  holders_.clear();  // kills and reaps the holders: their mount namespaces go with them
  SweepReport report;
  RemoveLab(name_, report);
  for (const std::string& problem : report.problems) std::cerr << problem << "\n";
}

}  // namespace quon_multihost
