// quon print with several Ghostscript processes, each on its share of a PDF's pages: the same pages
// as one process renders, in document order, all or nothing when one process fails, and no process
// of the job left once print is killed. Skipped where Ghostscript is not installed.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_fixture.h"
#include "documents.h"
#include "files/read_file.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using quon_test::CommandTest;
using quon_test::Contains;

class ParallelPrintTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (::access("/usr/bin/gs", X_OK) != 0) GTEST_SKIP() << "Ghostscript is not installed";
  }

  // The bitmap ids of print's "printed page N as bitmap ID" lines, in the order printed, each
  // checked to be page N of the job and to follow the page before.
  static std::vector<std::string> PrintedIds(const std::string& out) {
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      int page = 0, id = 0;
      if (std::sscanf(line.c_str(), "printed page %d as bitmap %d ", &page, &id) != 2) continue;
      EXPECT_EQ(page, static_cast<int>(ids.size()) + 1) << out;
      if (!ids.empty()) {
        EXPECT_EQ(id, std::stoi(ids.back()) + 1) << out;
      }
      ids.push_back(std::to_string(id));
    }
    return ids;
  }

  // The job's pages as one PAM file, exported in the job's order.
  std::vector<std::uint8_t> exportJob(const std::string& store, const std::vector<std::string>& ids,
                                      const std::string& file) {
    std::vector<std::string> args = {"export"};
    args.insert(args.end(), ids.begin(), ids.end());
    args.insert(args.end(), {"--store", store, "--out", dir_ + "/" + file});
    ok(args);
    return kestrin::dovrel::quon::tool::ReadWholeFile(dir_ + "/" + file, 1 << 28);
  }

  // A gs in `bin` that runs the real one, but for a render of the page list `failing` says why
  // and fails, and for one of `hanging` starts a child of its own and waits, after writing both
  // pids to DIR/pids. Returns the PATH that finds it.
  std::string fakeGhostscript(const std::string& failing, const std::string& hanging) {
    const std::string bin = dir_ + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/gs") << "#!/bin/sh\nfor a in \"$@\"; do\n  case \"$a\" in\n"
                               << "    -sPageList=" << failing
                               << ") echo 'Error: /ioerror in --showpage--' >&2; exit 1;;\n"
                               << "    " << hanging << ") sleep 600 & echo $$ $! >> " << dir_
                               << "/pids; wait;;\n  esac\ndone\nexec /usr/bin/gs \"$@\"\n";
    fs::permissions(bin + "/gs", fs::perms::owner_all);
    return bin + ":/usr/bin:/bin";
  }
};

struct Split {
  const char* name;
  int processes;
  std::vector<std::string> extra;  // flags of both prints
};

class SplitPrintTest : public ParallelPrintTest, public ::testing::WithParamInterface<Split> {};

TEST_P(SplitPrintTest, PagesAreOneProcesssPagesInDocumentOrder) {
  const std::string pdf = write("doc.pdf", quon_test::MakePdf(7));
  std::vector<std::string> one = {"print",           pdf, "--resolution", "100",
                                  "--rip-processes", "1", "--store",      dir_ + "/one"};
  std::vector<std::string> many = {"print", pdf, "--resolution", "100", "--store", dir_ + "/many"};
  many.insert(many.begin() + 2, {"--rip-processes", std::to_string(GetParam().processes)});
  for (const std::string& flag : GetParam().extra) {
    one.push_back(flag);
    many.push_back(flag);
  }
  const std::vector<std::string> oneIds = PrintedIds(ok(one));
  const std::vector<std::string> manyIds = PrintedIds(ok(many));
  ASSERT_EQ(manyIds.size(), oneIds.size());
  ASSERT_FALSE(oneIds.empty());
  EXPECT_EQ(exportJob(dir_ + "/many", manyIds, "many.pam"),
            exportJob(dir_ + "/one", oneIds, "one.pam"));
}

INSTANTIATE_TEST_SUITE_P(Splits, SplitPrintTest,
                         ::testing::Values(Split{"ThreeProcesses", 3, {}},
                                           Split{"MoreProcessesThanPages", 12, {}},
                                           Split{"APageList", 2, {"--pages", "2,4-6"}},
                                           Split{"OneBit", 3, {"--bits", "1"}}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(ParallelPrintTest, AFailedRangeKeepsNothingAndSaysWhy) {
  const std::string pdf = write("doc.pdf", quon_test::MakePdf(7));
  // Seven pages dealt to three processes: 1,4,7; 2,5; 3,6.
  const auto failed = quon(
      {"print", pdf, "--resolution", "72", "--rip-processes", "3"},
      {{"PATH", fakeGhostscript("2,5", "-sPageList=none")}, {"QUON_GS_SANDBOX", "ghostscript"}});
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  EXPECT_TRUE(Contains(failed.err, "Ghostscript failed on " + pdf +
                                       " (pages 2,5) (exit status 1)\nGhostscript said: "
                                       "Error: /ioerror"))
      << failed.err;
  EXPECT_TRUE(Contains(failed.err, "nothing was stored")) << failed.err;
  const std::string listed = ok({"ls"});
  EXPECT_TRUE(Contains(listed, "no bitmaps")) << listed;
}

// The pids the fake gs wrote: its own and its child's.
std::vector<pid_t> Pids(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t end = text.rfind(')');
  return !text.empty() && end != std::string::npos && text.substr(end + 2, 1) != "Z";
}

TEST_F(ParallelPrintTest, KillingPrintLeavesNoProcessOfTheJob) {
  const std::string pdf = write("doc.pdf", quon_test::MakePdf(6));
  // Two processes wait for ever (pages 1,4 and 3,6), one renders (2,5).
  const std::string path = fakeGhostscript("none", "-sPageList=1,4|-sPageList=3,6");
  quon_test::ServiceProcess print(
      {QUON_BINARY, "print", pdf, "--resolution", "72", "--rip-processes", "3", "--store", store_},
      {{"PATH", path},
       {"QUON_GS_SANDBOX", "ghostscript"},
       {"QUON_RUNTIME_DIR", runtime_},
       {"QUON_SHM_SIZE", "64M"},
       {"QUON_SYNC", "0"}},
      dir_ + "/print.log");
  std::vector<pid_t> pids;
  for (int i = 0; i < 1200 && pids.size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pids = Pids(dir_ + "/pids");
  }
  ASSERT_EQ(pids.size(), 4u) << print.output();
  for (const pid_t pid : pids) EXPECT_TRUE(Alive(pid)) << pid;
  print.signal(SIGKILL);
  ASSERT_TRUE(print.wait());
  for (const pid_t pid : pids) {
    bool alive = true;
    for (int i = 0; i < 1200 && alive; ++i) {
      alive = Alive(pid);
      if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(alive) << "process " << pid << " of the job outlived print";
  }
}

}  // namespace
