// The harness's own promise: a harness killed with SIGKILL leaves nothing that the sweep does not
// remove, and the sweep leaves the labs of running harnesses alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "faults.h"
#include "lab.h"
#include "sweep.h"
#include "testing/process_command_lines.h"

namespace quon_multihost {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVariable = "QUON_MULTIHOST_LAB_CHILD";

// Whether the process runs: a killed process that its new parent has not reaped yet (a zombie)
// has ended, whatever kill(pid, 0) says.
bool Running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  try {
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return false;  // it ended between the open and the read, which then fails (ESRCH)
  }
  const std::size_t end = stat.rfind(')');  // the state follows the command's name
  return end == std::string::npos || end + 2 >= stat.size() ||
         (stat[end + 2] != 'Z' && stat[end + 2] != 'X');
}

// Processes whose command line names the lab's directory (the switch's vde_switch and
// wirefilter do).
int ProcessesNaming(const std::string& dir) {
  int found = 0;
  for (const auto& process : kestrin::test::OtherProcessesCommandLines()) {
    if (process.second.find(dir) != std::string::npos) ++found;
  }
  return found;
}

// The harness that the test below kills: a lab of two hosts with a delayed link, a partition and
// a program on a host, held until its standard input ends (or the kill).
TEST(LabCleanup, HoldsALabUntilKilledWhenRunAsAChild) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs only as the child of the test below";
  Lab lab({"h1", "h2"});
  Faults faults(lab);
  faults.delay("h1", 10, 0);
  faults.partition("h1", "h2");
  std::unique_ptr<ChildProcess> program = lab.start("h1", {"/bin/sleep", "120"}, "sleep.log");
  std::cout << "lab " << lab.name() << " " << program->pid() << std::endl;
  std::string line;
  std::getline(std::cin, line);
}

TEST(LabCleanup, AKilledHarnessLeavesNothingThatTheSweepDoesNotRemove) {
  if (std::string why = Lab::WhyUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = Faults::WhyUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Lab live({"h1"});  // a running harness's lab: the sweep leaves it alone

  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ChildProcess harness({self, "--gtest_filter=LabCleanup.HoldsALabUntilKilledWhenRunAsAChild"},
                       live.logPath("child-harness.log"), {std::string(kChildVariable) + "=1"});
  std::optional<std::string> line = harness.readUntil("lab ", 60s);
  ASSERT_TRUE(line) << "the child harness made no lab";
  std::istringstream words(line->substr(4));
  std::string name;
  pid_t program = 0;
  words >> name >> program;
  const std::string dir = std::string(kLabBase) + "/" + name;

  harness.kill(SIGKILL);
  ASSERT_TRUE(harness.wait(60s));
  // The program on the host dies with its harness.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (Running(program) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(Running(program)) << "the program on the host outlived its harness";
  // The namespaces, the switch's processes and the directory stay behind, unless a lab that
  // another test started meanwhile has swept them already.
  bool leftBehind = LabNamespaces(name).size() == 3 && std::filesystem::exists(dir);
  SweepReport report = SweepLabs(false);
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  if (leftBehind) {
    EXPECT_GE(report.labs, 1);
  }
  EXPECT_TRUE(LabNamespaces(name).empty());
  EXPECT_FALSE(std::filesystem::exists(dir));
  until = std::chrono::steady_clock::now() + 60s;
  while (ProcessesNaming(dir) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);  // killed processes until they are reaped
  }
  EXPECT_EQ(ProcessesNaming(dir), 0);

  EXPECT_EQ(LabNamespaces(live.name()).size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(live.dir()));
}

}  // namespace
}  // namespace quon_multihost
