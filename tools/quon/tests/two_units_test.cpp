// Two quon processes play a job together through a networked administration server: one unit
// stores the pages and keeps serving them, the other reads every page of it through its files.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_fixture.h"
#include "testing/process_command_lines.h"
#include "testing/test_process.h"

extern char** environ;

namespace {

using quon_test::CommandTest;
using quon_test::Contains;

// A quon process in the background whose output goes to a file. Killed when the test ends early.
class Background {
 public:
  Background(std::vector<std::string> args, const std::string& log)
      : process_(WithProgram(std::move(args)), log) {}

  std::string output() const { return process_.output(); }
  // Waits until the output holds `text`; false after the deadline or when the process ended.
  bool waitFor(const std::string& text, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return process_.waitForOutput(text, deadline);
  }
  // Interrupts the process and returns its exit code.
  int interrupt() {
    process_.signal(SIGINT);
    return process_.wait(std::chrono::seconds(120)).value_or(-1);
  }

 private:
  static std::vector<std::string> WithProgram(std::vector<std::string> args) {
    args.insert(args.begin(), QUON_BINARY);
    return args;
  }
  kestrin::test::TestProcess process_;
};

TEST_F(CommandTest, TwoUnitsPlayAJobTogetherThroughTheAdministrationServer) {
  Background admin({"admin", "serve", "--listen", "127.0.0.1:0", "--db", dir_ + "/admin.db"},
                   dir_ + "/admin.log");
  ASSERT_TRUE(admin.waitFor("listening on ")) << admin.output();
  std::string text = admin.output();
  std::size_t at = text.find("listening on ") + std::string("listening on ").size();
  const std::string address = text.substr(at, text.find('\n', at) - at);

  auto unitFlags = [&](const std::string& unit) {
    return std::vector<std::string>{"--unit",        unit,
                                    "--admin",       address,
                                    "--store",       dir_ + "/" + unit + "/store",
                                    "--runtime-dir", dir_ + "/" + unit + "/run",
                                    "--shm-size",    "64M"};
  };
  std::vector<std::string> ownerArgs = {"run", "--pages", "3", "--resolution", "40", "--serve"};
  for (const std::string& flag : unitFlags("rip2")) ownerArgs.push_back(flag);
  Background owner(ownerArgs, dir_ + "/owner.log");
  ASSERT_TRUE(owner.waitFor("serving the job")) << owner.output();

  // The pages the other unit checks are banded (a band per separation).
  ASSERT_TRUE(IsBanded(dir_ + "/rip2/store/0000000003.qbm"));
  std::vector<std::string> readerArgs = {"run", "--peer", "rip2", "--expect", "3"};
  for (const std::string& flag : unitFlags("rip1")) readerArgs.push_back(flag);
  std::string read = ok(readerArgs);
  EXPECT_TRUE(Contains(read, "checked bitmap 3 of RIP unit rip2")) << read;
  EXPECT_TRUE(Contains(read, "all bitmaps checked")) << read;

  auto units = kestrin::dovrel::quon::tool::RunChild(
      {QUON_BINARY, "admin", "ls", "--admin", address}, {}, std::chrono::seconds(60));
  EXPECT_EQ(units.exitCode, 0) << units.err;
  EXPECT_TRUE(Contains(units.out, "unit rip2 connected")) << units.out;

  EXPECT_EQ(owner.interrupt(), 0) << owner.output();
  EXPECT_TRUE(Contains(owner.output(), "server shut down in order")) << owner.output();
  EXPECT_EQ(admin.interrupt(), 0) << admin.output();
}

}  // namespace

namespace {

// quon run --units: one job spread over unit processes of their own, joined by an administration
// server that the command starts on loopback and stops again.
TEST_F(CommandTest, AJobSpreadOverUnitsStoresEachUnitsShareInItsOwnStore) {
  const std::string units = dir_ + "/units";
  const std::string out =
      ok({"run", "--units", "2", "--pages", "3", "--resolution", "40", "--threads", "2", "--store",
          units, "--timing-file", dir_ + "/timing"});
  EXPECT_TRUE(Contains(out, "spread over 2 RIP units")) << out;
  EXPECT_TRUE(Contains(out, "administration server on 127.0.0.1:")) << out;
  EXPECT_TRUE(Contains(out, "combined throughput: ")) << out;
  // The pages are shared out: rip1 takes the odd one. Each unit made its share persistent.
  EXPECT_TRUE(Contains(ok({"ls", "--store", units + "/rip1"}), "2 bitmaps,"));
  EXPECT_TRUE(Contains(ok({"ls", "--store", units + "/rip2"}), "1 bitmaps,"));
  std::ifstream timing(dir_ + "/timing");
  double start = 0, end = 0;
  long long bytes = 0;
  ASSERT_TRUE(timing >> start >> end >> bytes);
  EXPECT_LT(start, end);
  EXPECT_EQ(bytes % 3, 0);  // three pages of one size
  EXPECT_GT(bytes, 0);
  std::ifstream adminLog(units + "/admin.log");
  std::stringstream admin;
  admin << adminLog.rdbuf();
  EXPECT_TRUE(Contains(admin.str(), "RIP unit rip1 registered")) << admin.str();
  EXPECT_TRUE(Contains(admin.str(), "RIP unit rip2 registered")) << admin.str();
  EXPECT_TRUE(Contains(admin.str(), "stopping on signal")) << admin.str();
  // The server took calls only with the tokens of a private file made for the job.
  struct stat tokens {};
  ASSERT_EQ(::stat((units + "/tokens").c_str(), &tokens), 0);
  EXPECT_EQ(tokens.st_mode & 0777, 0600u);

  auto refused = quon({"run", "--units", "2", "--peer", "rip2"});
  EXPECT_EQ(refused.exitCode, 2) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "--peer does not go with --units")) << refused.err;
}

}  // namespace

namespace {

int BitmapFiles(const std::string& store) {
  int files = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(store, error)) {
    files += entry.path().extension() == ".qbm";
  }
  return files;
}

// The processes whose command line names `text` (other than this one); with `kill`, each is sent
// SIGKILL, so a test that failed leaves none running.
int ProcessesNaming(const std::string& text, bool kill = false) {
  int found = 0;
  for (const auto& [pid, line] : kestrin::test::OtherProcessesCommandLines()) {
    if (line.find(text) == std::string::npos) continue;
    ++found;
    if (kill) ::kill(pid, SIGKILL);
  }
  return found;
}

// Ctrl-C on a job spread over units: each unit is interrupted exactly once, ends its job in order
// keeping none of its pages, the administration server stops after them, and the command exits
// 130 as a run of one unit does. A terminal sends the signal to the command's whole process
// group; a service manager or `kill` to the command alone. A command killed outright takes its
// units and its administration server with it: none of them runs on.
struct Interruption {
  const char* name;
  int signal;
  bool toGroup;
};

class UnitsInterruptTest : public CommandTest,
                           public ::testing::WithParamInterface<Interruption> {};

TEST_P(UnitsInterruptTest, EveryUnitEndsInOrderAndNothingOfTheJobRunsOn) {
  const bool toGroup = GetParam().toGroup;
  const int signal = GetParam().signal;
  const std::string units = dir_ + "/units";
  std::vector<std::string> args = {QUON_BINARY,     "run",   "--units",   "2", "--pages", "10000",
                                   "--resolution",  "20",    "--threads", "2", "--store", units,
                                   "--runtime-dir", runtime_};
  // The command's environment without the test's own QUON_ settings.
  std::vector<std::string> environment = {"QUON_SHM_SIZE=64M", "QUON_SYNC=0"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (text.rfind("QUON_", 0) != 0) environment.push_back(text);
  }
  const std::string log = dir_ + "/units.log";
  kestrin::test::TestProcess command(args, log, environment, true);  // a group, as a terminal's job
  const auto output = [&command] { return command.output(); };
  // Interrupt once both units store pages of their job.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((BitmapFiles(units + "/rip1") < 2 || BitmapFiles(units + "/rip2") < 2) &&
         std::chrono::steady_clock::now() < deadline) {
    if (const std::optional<int> status = command.ended()) {
      FAIL() << "the run ended early with status " << *status << ": " << output();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(BitmapFiles(units + "/rip1"), 2) << output();
  ASSERT_GE(BitmapFiles(units + "/rip2"), 2) << output();
  if (toGroup) {
    command.signalGroup(signal);
  } else {
    command.signal(signal);
  }
  const std::optional<int> status = command.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << output();
  // The units and the administration server run in groups of their own: whatever ended the
  // command, they end too, soon.
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ProcessesNaming(units + "/") > 0 && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ProcessesNaming(units + "/", true), 0) << output();
  std::ifstream adminLog(units + "/admin.log");
  std::stringstream admin;
  admin << adminLog.rdbuf();
  EXPECT_TRUE(Contains(admin.str(), "stopping on signal")) << admin.str();
  if (signal == SIGKILL) {
    EXPECT_EQ(*status, 128 + SIGKILL);
    return;
  }
  EXPECT_EQ(*status, 130) << output();
  EXPECT_TRUE(Contains(output(), "quon run: interrupted; the job's pages were not kept"))
      << output();
  EXPECT_FALSE(Contains(output(), "a unit of the job failed")) << output();
  for (const char* unit : {"rip1", "rip2"}) {
    EXPECT_EQ(BitmapFiles(units + "/" + unit), 0) << unit;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, UnitsInterruptTest,
                         ::testing::Values(Interruption{"CtrlCToTheGroup", SIGINT, true},
                                           Interruption{"CtrlCToTheCommand", SIGINT, false},
                                           Interruption{"KillOfTheCommand", SIGKILL, false}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
