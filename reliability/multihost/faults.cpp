#include "faults.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "shell.h"

namespace quon_multihost {

std::string Faults::WhyUnavailable() {
  for (const char* program : {"nft", "vde_switch", "wirefilter", "setsid"}) {
    if (FindProgram(program).empty()) {
      return std::string("the network faults need the program ") + program +
             " (Debian packages nftables, vde-switch, vde-wirefilter: scripts/setup.sh)";
    }
  }
  return "";
}

void Faults::partition(const std::string& a, const std::string& b) {
  lab_.address(a), lab_.address(b);
  if (a != b) partitions_.insert(std::minmax(a, b));
  applyRules();
}

void Faults::heal(const std::string& a, const std::string& b) {
  partitions_.erase(std::minmax(a, b));
  applyRules();
}

void Faults::isolate(const std::string& host) {
  for (const std::string& other : lab_.hosts()) {
    if (other != host) partitions_.insert(std::minmax(host, other));
  }
  applyRules();
}

void Faults::healHost(const std::string& host) {
  for (const std::string& other : lab_.hosts()) partitions_.erase(std::minmax(host, other));
  applyRules();
}

void Faults::loss(const std::string& host, int percent) {
  lab_.address(host);
  if (percent < 0 || percent > 100) throw std::invalid_argument("loss of 0 to 100 percent");
  if (percent == 0) {
    loss_.erase(host);
  } else {
    loss_[host] = percent;
  }
  applyRules();
}

// What `host` drops of the packets that reach it: from its partitioned peers all, from a lossy
// host (or at itself when it is the lossy one) the share of the loss.
std::string Faults::rulesOf(const std::string& host) const {
  std::string rules;
  for (const auto& [a, b] : partitions_) {
    if (a == host) rules += "    ip saddr " + lab_.address(b) + " drop\n";
    if (b == host) rules += "    ip saddr " + lab_.address(a) + " drop\n";
  }
  for (const auto& [lossy, percent] : loss_) {
    std::string chance = "numgen random mod 100 < " + std::to_string(percent) + " drop\n";
    rules += lossy == host ? "    iifname \"eth0\" " + chance
                           : "    ip saddr " + lab_.address(lossy) + " " + chance;
  }
  return rules;
}

void Faults::applyRules() {
  for (const std::string& host : lab_.hosts()) {
    // Replaced in one transaction: "add" makes sure that there is a table to delete.
    std::string path = lab_.dir() + "/rules-" + host + ".nft";
    std::ofstream(path) << "add table inet quonlab\ndelete table inet quonlab\n"
                        << "table inet quonlab {\n  chain input {\n"
                        << "    type filter hook input priority 0; policy accept;\n"
                        << rulesOf(host) << "  }\n}\n";
    MustRunShell("cannot change the faults of host " + host,
                 "ip netns exec " + lab_.netns(host) + " nft -f " + path);
  }
}

void Faults::delay(const std::string& host, int delayMs, int jitterMs) {
  lab_.address(host);
  if (delayMs < 0 || jitterMs < 0 || jitterMs > delayMs) {
    throw std::invalid_argument("a delay of at least its jitter");
  }
  const std::string sw = lab_.switchNetns();
  const std::string in = "ip netns exec " + sw + " ";
  const std::string socket = lab_.dir() + "/vde-" + host;
  const std::string log = lab_.logPath("vde-" + host + ".log");
  if (delayed_.count(host)) {  // back to the plain link first
    std::string undo = "kill -KILL $(cat " + socket + ".pid) 2>/dev/null\n" +
                       "kill -KILL -- -$(cat " + socket + ".filter) 2>/dev/null\nset -e\n" +
                       "ip -n " + sw + " link set " + host + " nomaster\n" + "ip -n " + sw +
                       " link set " + host + " master br0\n";
    for (const char* device : {"a", "b", "br"}) {
      undo += "ip -n " + sw + " link delete " + host + device + "\n";
    }
    undo += "rm -f " + socket + ".pid " + socket + ".filter\nrm -rf " + socket + "\n";
    MustRunShell("cannot end the delay of host " + host, undo);
    delayed_.erase(host);
  }
  if (delayMs == 0) return;
  // The link moves to a bridge of its own with tap A; tap B joins the lab's bridge. vde_switch
  // --daemon returns once its socket is there; wirefilter reads its console from a pipe that
  // stays open (not through dpipe, which damages packets).
  std::string script = "set -e\n";
  for (const char* tap : {"a", "b"}) {
    script += "ip -n " + sw + " tuntap add dev " + host + tap + " mode tap\n";
  }
  script += "ip -n " + sw + " link add " + host + "br type bridge\nip -n " + sw + " link set " +
            host + "br up\nip -n " + sw + " link set " + host + " nomaster\nip -n " + sw +
            " link set " + host + " master " + host + "br\nip -n " + sw + " link set " + host +
            "a master " + host + "br up\nip -n " + sw + " link set " + host + "b master br0 up\n" +
            in + "vde_switch --daemon --hub --tap " + host + "a --sock " + socket + " --pidfile " +
            socket + ".pid </dev/null >" + log + " 2>&1\n" + in + "setsid -f sh -c 'echo $$ > " +
            socket + ".filter; sleep infinity | wirefilter -v " + socket + ":tap://" + host +
            "b -d " + std::to_string(delayMs) + "+" + std::to_string(jitterMs) + "' </dev/null >>" +
            log + " 2>&1\n";
  // Until the filter runs: a bounded wait for its pid file.
  script += "i=0; while [ ! -s " + socket + ".filter ] && [ $i -lt 100 ]; do sleep 0.05; " +
            "i=$((i+1)); done; [ -s " + socket + ".filter ]\n";
  MustRunShell("cannot delay the link of host " + host, script);
  delayed_.insert(host);
}

}  // namespace quon_multihost
