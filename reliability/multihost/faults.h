#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "lab.h"

namespace quon_multihost {

// Network faults between the hosts of a lab.
// - Partitions and packet loss: nftables rules in the receiving host's input hook (a table
//   "quonlab" per host), so a packet leaves its sender and is lost on the way, as on a cut or
//   lossy wire; the sender never sees an error of its own.
// - Delay and jitter (the kernel here has no netem): the host's link is moved from the bridge to
//   a bridge of its own with a tap device A; a vde_switch hub on A and a wirefilter between the
//   hub and a tap device B on the lab's bridge delay both directions.
// Everything lives in the lab's namespaces and goes with them. Owner thread only.
class Faults {
 public:
  // Empty when the faults can be injected here; else which program is missing.
  static std::string WhyUnavailable();

  explicit Faults(Lab& lab) : lab_(lab) {}
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

  // Nothing passes between the two hosts, in either direction, until heal.
  void partition(const std::string& a, const std::string& b);
  void heal(const std::string& a, const std::string& b);
  // `host` cut from every other host (its link is dead), until healHost.
  void isolate(const std::string& host);
  void healHost(const std::string& host);
  // Each packet to or from `host` is lost with this probability (percent); 0 ends it.
  void loss(const std::string& host, int percent);
  // Each packet to or from `host` is delayed by delayMs +- jitterMs (uniform); 0 ends it.
  void delay(const std::string& host, int delayMs, int jitterMs);

 private:
  void applyRules();
  std::string rulesOf(const std::string& host) const;

  Lab& lab_;
  std::set<std::pair<std::string, std::string>> partitions_;  // ordered pairs, a < b
  std::map<std::string, int> loss_;                           // host -> percent
  std::set<std::string> delayed_;
};

}  // namespace quon_multihost
