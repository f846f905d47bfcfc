#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::test {

// The pid and the command line (arguments joined by NULs) of every other process running now;
// a process that ends while it is read is left out.
inline std::vector<std::pair<pid_t, std::string>> OtherProcessesCommandLines() {
  std::vector<std::pair<pid_t, std::string>> processes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string line;
    try {
      line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // a process that ended between the open and the read
    }
    processes.emplace_back(pid, std::move(line));
  }
  return processes;
}

}  // namespace kestrin::test
