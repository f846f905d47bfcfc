#pragma once

#include <string>
#include <vector>

namespace quon_multihost {

// Every lab is named "quonlab-<pid>x<n>": its network namespaces are "<name>-<host>" and
// "<name>-sw" (the switch), its directory is /tmp/<name>, and the file "owner" there holds the
// pid and the start time of the harness process that made it.
inline constexpr const char* kLabPrefix = "quonlab-";
inline constexpr const char* kLabBase = "/tmp";

struct SweepReport {
  int labs = 0;
  int namespaces = 0;
  int processes = 0;
  std::vector<std::string> problems;  // what could not be removed, and why
};

// The network namespaces of a lab (its hosts' and its switch's).
std::vector<std::string> LabNamespaces(const std::string& name);

// Removes one lab by name: kills every process in its namespaces, deletes the namespaces, then
// its directory (no lab ever mounts anything outside its own hosts' mount namespaces, so the
// directory holds only plain files by then).
void RemoveLab(const std::string& name, SweepReport& report);

// Removes the labs whose harness process is gone (a crash, a kill, a timeout of the test);
// with `everything` also the labs of live harnesses.
SweepReport SweepLabs(bool everything);

// The start time of a process (field 22 of /proc/PID/stat), empty when there is no such process.
std::string ProcessStartTime(int pid);

}  // namespace quon_multihost
