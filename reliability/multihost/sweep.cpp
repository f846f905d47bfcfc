#include "sweep.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "shell.h"

namespace quon_multihost {
namespace {

namespace fs = std::filesystem;

// "quonlab-123x1-h1" -> "quonlab-123x1"; empty for names of no lab.
std::string LabOfNamespace(const std::string& netns) {
  if (netns.rfind(kLabPrefix, 0) != 0) return "";
  std::size_t dash = netns.find('-', std::string(kLabPrefix).size());
  return dash == std::string::npos ? "" : netns.substr(0, dash);
}

// Alive when the process that made the lab still runs: same pid and same start time.
bool HarnessAlive(const std::string& lab) {
  std::string digits = lab.substr(std::string(kLabPrefix).size());
  int pid = std::atoi(digits.c_str());
  if (pid <= 0) return false;
  std::ifstream owner(std::string(kLabBase) + "/" + lab + "/owner");
  int ownerPid = 0;
  std::string startTime;
  if (!(owner >> ownerPid >> startTime)) return !ProcessStartTime(pid).empty();  // being made
  return ownerPid == pid && ProcessStartTime(pid) == startTime;
}

}  // namespace

std::vector<std::string> LabNamespaces(const std::string& name) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
    std::string netns = entry.path().filename();
    if (LabOfNamespace(netns) == name) names.push_back(netns);
  }
  return names;
}

std::string ProcessStartTime(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return "";  // it ended between the open and the read, which then fails (ESRCH)
  }
  std::size_t end = text.rfind(')');  // the command name may hold spaces
  if (end == std::string::npos) return "";
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

void RemoveLab(const std::string& name, SweepReport& report) {
  const std::string ip = FindProgram("ip");
  std::vector<std::string> namespaces = LabNamespaces(name);
  // Every process in the lab's namespaces: programs, mount-namespace holders, the switch's
  // vde_switch and wirefilter. A bounded number of rounds, for processes that fork meanwhile.
  for (int round = 0; round < 5; ++round) {
    std::set<int> pids;
    for (const std::string& netns : namespaces) {
      CommandResult listed = RunShell(ip + " netns pids " + Quote(netns));
      std::istringstream words(listed.output);
      for (int pid; words >> pid;) pids.insert(pid);
    }
    if (pids.empty()) break;
    for (int pid : pids) {
      if (::kill(pid, SIGKILL) == 0 && round == 0) ++report.processes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 << round));  // until they are gone
  }
  for (const std::string& netns : namespaces) {
    CommandResult deleted = RunShell(ip + " netns delete " + Quote(netns));
    if (deleted.status == 0) {
      ++report.namespaces;
    } else if (!fs::exists("/run/netns/" + netns)) {
      // Another sweep (a lab starting meanwhile sweeps leftovers too) deleted it first.
    } else {
      report.problems.push_back("cannot delete network namespace " + netns + ": " + deleted.output);
    }
  }
  // Another sweep may remove the same directory at the same time: then an entry that it removed
  // first fails this removal part way with "No such file or directory", and the removal is tried
  // again (a bounded number of times) until the directory is gone.
  const fs::path dir = fs::path(kLabBase) / name;
  std::error_code error;
  for (int attempt = 0; attempt < 10; ++attempt) {
    error.clear();
    fs::remove_all(dir, error);
    if (!error || !fs::exists(dir) || error != std::errc::no_such_file_or_directory) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (error && fs::exists(dir)) {  // gone: another sweep removed it
    report.problems.push_back("cannot remove " + dir.string() + ": " + error.message());
  }
  ++report.labs;
}

SweepReport SweepLabs(bool everything) {
  std::set<std::string> labs;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
    std::string lab = LabOfNamespace(entry.path().filename());
    if (!lab.empty()) labs.insert(lab);
  }
  for (const auto& entry : fs::directory_iterator(kLabBase, error)) {
    std::string name = entry.path().filename();
    if (name.rfind(kLabPrefix, 0) == 0 && entry.is_directory()) labs.insert(name);
  }
  SweepReport report;
  for (const std::string& lab : labs) {
    if (everything || !HarnessAlive(lab)) RemoveLab(lab, report);
  }
  return report;
}

}  // namespace quon_multihost
