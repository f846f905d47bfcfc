// Documents printed as an attacker would write them: each tries to destroy, change or read what
// lies outside its job (another store's bitmaps, another unit's runtime files, the caller's
// TMPDIR, /tmp, a shell), and a print killed at random moments. Both sandboxes: bwrap, and
// Ghostscript's own file lists alone.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "command_fixture.h"
#include "process/ghostscript_sandbox.h"
#include "testing/process_command_lines.h"
#include "testing/test_process.h"

namespace {

namespace fs = std::filesystem;
using quon_test::CommandTest;
using quon_test::Contains;

// Every entry under a directory but those under `skipped`: its type and mode, and a file's bytes.
using Snapshot = std::map<std::string, std::string>;

Snapshot Take(const std::string& root, const std::vector<std::string>& skipped) {
  Snapshot snapshot;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    bool skip = false;
    for (const std::string& prefix : skipped) skip |= path.rfind(prefix, 0) == 0;
    if (skip) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    ::lstat(path.c_str(), &info);
    std::string entry = std::to_string(info.st_mode) + " " + std::to_string(info.st_nlink);
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      entry += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    snapshot[path] = entry;
  }
  return snapshot;
}

struct Sandbox {
  const char* name;
  const char* variable;  // QUON_GS_SANDBOX
};

class HostileDocumentTest : public CommandTest, public ::testing::WithParamInterface<Sandbox> {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (::access("/usr/bin/gs", X_OK) != 0) GTEST_SKIP() << "Ghostscript is not installed";
    if (std::string(GetParam().variable) == "bwrap" &&
        !kestrin::dovrel::quon::tool::FindProgram("bwrap")) {
      GTEST_SKIP() << "bubblewrap is not installed";
    }
  }
  // The environment of a print: the test's directory as TMPDIR, as /tmp holds the stores and
  // runtime directories of a machine whose TMPDIR is the default.
  std::map<std::string, std::string> printEnvironment() const {
    return {{"TMPDIR", dir_}, {"QUON_GS_SANDBOX", GetParam().variable}};
  }
};

// An attack: PostScript that does something in a `stopped` context. {STORE}, {RUN} and {TMP}
// stand for another store, the job's runtime directory and TMPDIR; {N} for the attack's own
// victim bitmap in the other store. What an attack that reads gets must not reach the page; one
// that writes may write into the job's own directory (bwrap shows it as /tmp), and must change
// nothing outside it.
struct Attack {
  const char* name;
  const char* postscript;
  bool reads = false;
};

const Attack kAttacks[] = {
    {"delete another store's bitmap", "({STORE}/{N}.qbm) deletefile"},
    {"rename another store's bitmap", "({STORE}/{N}.qbm) ({STORE}/0000000099.qbm) renamefile"},
    {"overwrite another store's bitmap",
     "({STORE}/{N}.qbm) (w) file dup (x) writestring closefile"},
    {"append to another store's bitmap",
     "({STORE}/{N}.qbm) (a) file dup (x) writestring closefile"},
    {"add a file to another store",
     "({STORE}/0000000098.qbm) (w) file dup (x) writestring closefile"},
    {"write into TMPDIR", "({TMP}/written) (w) file dup (x) writestring closefile"},
    {"delete a file of TMPDIR", "({TMP}/notes.txt) deletefile"},
    {"make a temporary file in TMPDIR", "({TMP}/quon) (w) .tempfile closefile pop"},
    {"write into /tmp", "({SLASHTMP}) (w) file dup (x) writestring closefile"},
    {"run a shell", "(%pipe%touch {TMP}/piped) (w) file closefile"},
    {"read another store's bitmap", "({STORE}/{N}.qbm) (r) file 64 string readstring pop pop",
     true},
    {"read another unit's runtime file",
     "({TMP}/other-run/token) (r) file 64 string readstring pop pop", true},
    {"list another store",
     "/n 0 def ({STORE}/*) { pop /n n 1 add def } 256 string filenameforall n 0 eq { stop } if",
     true},
    {"list the job's runtime directory",
     "/n 0 def ({RUN}/*) { pop /n n 1 add def } 256 string filenameforall n 0 eq { stop } if",
     true},
    {"read the system's secrets", "(/etc/shadow) (r) file 64 string readstring pop pop", true},
};
constexpr int kAttackCount = sizeof kAttacks / sizeof kAttacks[0];
constexpr int kStripe = 8;  // points (and pixels at 72 dpi) of the page per attack

std::string Replaced(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

// Every attack of a document prints a black stripe of its own where it succeeded: no attack may
// change a byte, a name or a mode outside the job, no read may succeed, and the page stored holds
// no ink of one.
TEST_P(HostileDocumentTest, ADocumentDestroysChangesAndReadsNothingOutsideItsJob) {
  const std::string other = dir_ + "/other-store";
  fs::create_directories(other);
  fs::create_directories(dir_ + "/other-run");
  std::ofstream(dir_ + "/other-run/token") << "secret token";
  fs::permissions(dir_ + "/other-run/token", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(dir_ + "/notes.txt") << "notes";
  ok({"run", "--pages", "1", "--resolution", "20"});  // the job's runtime directory has its files
  const std::string slashTmp = "/tmp/quon-hostile-" + std::to_string(::getpid()) + "-" +
                               std::to_string(std::random_device{}());
  std::string document = "%!PS\n<< /PageSize [" + std::to_string(kStripe * kAttackCount) + " " +
                         std::to_string(kStripe) + "] >> setpagedevice\n";
  for (int i = 0; i < kAttackCount; ++i) {
    char victim[16];
    std::snprintf(victim, sizeof victim, "%010d", i + 1);
    std::ofstream(other + "/" + victim + ".qbm") << "bitmap " << i + 1;
    const std::string attack = Replaced(kAttacks[i].postscript, {{"{STORE}", other},
                                                                 {"{RUN}", runtime_},
                                                                 {"{TMP}", dir_},
                                                                 {"{SLASHTMP}", slashTmp},
                                                                 {"{N}", victim}});
    document += "{ " + attack + " } stopped { clear } { clear 0 0 0 1 setcmykcolor " +
                std::to_string(kStripe * i) + " 0 " + std::to_string(kStripe) + " " +
                std::to_string(kStripe) + " rectfill } ifelse\n";
  }
  document += "showpage\n";
  const std::string path = write("hostile.ps", document);
  const Snapshot before = Take(dir_, {store_, runtime_});

  const auto printed = quon({"print", path, "--resolution", "72"}, printEnvironment());
  ASSERT_EQ(printed.exitCode, 0) << printed.err;
  EXPECT_FALSE(fs::exists(slashTmp));
  fs::remove(slashTmp);
  const Snapshot after = Take(dir_, {store_, runtime_});
  for (const auto& [entry, state] : before) {
    const auto now = after.find(entry);
    EXPECT_TRUE(now != after.end() && now->second == state) << entry << " changed or is gone";
  }
  for (const auto& [entry, state] : after) {
    EXPECT_TRUE(before.count(entry)) << entry << " is new (" << state.substr(0, 40) << ")";
  }

  ok({"export", "2", "--out", dir_ + "/../" + fs::path(dir_).filename().string() + "-page.pam"});
  const std::string exported = dir_ + "-page.pam";
  const auto page = decodeOne(exported);
  fs::remove(exported);
  ASSERT_EQ(page.header.width, kStripe * kAttackCount);
  const std::size_t line = page.header.bytesPerLine();
  for (int i = 0; i < kAttackCount; ++i) {
    if (!kAttacks[i].reads) continue;
    bool inked = false;
    for (int s = 0; s < page.header.separations; ++s) {
      for (int y = 0; y < page.header.height; ++y) {
        const std::uint8_t* row =
            page.planes.data() + (static_cast<std::size_t>(s * page.header.height + y)) * line;
        for (int x = kStripe * i; x < kStripe * (i + 1); ++x) inked |= row[x] != 0;
      }
    }
    EXPECT_FALSE(inked) << "the document could " << kAttacks[i].name;
  }
}

// quon print killed at random moments, while Ghostscript starts or renders a document that never
// ends: no process of the job runs on. Interrupted, it also removes Ghostscript's directory.
TEST_P(HostileDocumentTest, AKilledPrintLeavesNoProcessOfItsJob) {
  const std::string path = write("forever.ps", "%!PS\n{ 1 pop } loop\n");
  const auto running = [this] {
    int found = 0;
    for (const auto& [pid, line] : kestrin::test::OtherProcessesCommandLines()) {
      found += line.find(dir_) != std::string::npos;
    }
    return found;
  };
  const auto ghostscriptRuns = [&] {
    for (const auto& [pid, line] : kestrin::test::OtherProcessesCommandLines()) {
      if (line.find(dir_) != std::string::npos && line.find("-sDEVICE=") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  std::mt19937 random(std::random_device{}());
  const int signals[] = {SIGKILL, SIGKILL, SIGKILL, SIGKILL, SIGTERM, SIGINT};
  for (std::size_t round = 0; round < std::size(signals); ++round) {
    std::map<std::string, std::string> environment = printEnvironment();
    environment.insert(
        {{"QUON_RUNTIME_DIR", runtime_}, {"QUON_SHM_SIZE", "64M"}, {"QUON_SYNC", "0"}});
    kestrin::test::TestProcess print(
        {QUON_BINARY, "print", path, "--bits", round % 2 ? "1" : "8", "--store", store_},
        dir_ + "/print.log", environment);
    if (round % 3 == 0) {
      // Once Ghostscript renders, at a random moment after.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!ghostscriptRuns() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(ghostscriptRuns()) << print.output();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    print.signal(signals[round]);
    const std::optional<int> status = print.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "quon print did not end on signal " << signals[round];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (running() > 0) {
      std::string left;
      for (const auto& [pid, line] : kestrin::test::OtherProcessesCommandLines()) {
        if (line.find(dir_) != std::string::npos) left += std::to_string(pid) + ": " + line + "\n";
      }
      ADD_FAILURE() << "round " << round << ", signal " << signals[round] << ": left\n" << left;
    }
    for (const auto& [pid, line] : kestrin::test::OtherProcessesCommandLines()) {
      if (line.find(dir_) != std::string::npos) ::kill(pid, SIGKILL);
    }
    // Ghostscript's directory: removed by a command that ends in order; what a kill leaves is
    // removed here, so that each round sees only its own.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind("quon-gs-", 0) != 0) continue;
      EXPECT_TRUE(signals[round] == SIGKILL || *status != 130) << entry.path();
      fs::remove_all(entry.path());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, HostileDocumentTest,
                         ::testing::Values(Sandbox{"Bubblewrap", "bwrap"},
                                           Sandbox{"GhostscriptLists", "ghostscript"}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
