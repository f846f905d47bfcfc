// An administration server and two or three units, each a process of its own, on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "silent_streams.h"
#include "testing/child_process.h"
#include "testing/program_output.h"

namespace quon_grpc_test {
namespace {

using namespace std::chrono_literals;
using kestrin::test::ChildProcess;

std::string RandomToken() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 32; ++i) token += "0123456789abcdef"[random() % 16];
  return token;
}

class AdminProcessTest : public ::testing::Test {
 protected:
  AdminProcessTest() {
    char pattern[] = "/tmp/quon-grpc-XXXXXX";
    root_ = mkdtemp(pattern);
    tokens_ = root_ + "/tokens";
    writeTokenFile(tokens_,
                   {{"A", tokenA_}, {"B", tokenB_}, {"C", tokenC_}, {"@admin", RandomToken()}});
  }

  ~AdminProcessTest() override {
    units_.clear();
    admin_.reset();
    std::filesystem::remove_all(root_);
  }

  static void writeTokenFile(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& lines) {
    {
      std::ofstream out(path);
      for (const auto& [name, token] : lines) out << name << " " << token << "\n";
    }
    ::chmod(path.c_str(), 0600);
  }

  // Read into a string: streaming an empty file's rdbuf into a stream would set its failbit and
  // silence everything written to it afterwards.
  static std::string FileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& entry : std::filesystem::directory_iterator(root_)) {
        if (entry.path().extension() != ".err") continue;
        // On stdout, after the failures that gtest wrote there.
        std::cout << "---- " << entry.path() << "\n" << FileText(entry.path()) << "\n";
      }
    }
  }

  // Starts the administration server on `port` (0: any) with the database `db`, with the token
  // file unless `withTokens` is false.
  void startAdmin(const std::string& db = "admin.db", int port = 0,
                  const std::vector<std::string>& extra = {}, bool withTokens = true) {
    admin_.reset();
    std::vector<std::string> argv{
        QUON_ADMIN_TOOL, "serve",          "--listen", "127.0.0.1:" + std::to_string(port),
        "--db",          root_ + "/" + db, "--grace",  "2"};
    if (withTokens) argv.insert(argv.end(), {"--token-file", tokens_});
    // A unit's hello may take more than the 3 s that the server waits by default on this loaded
    // machine, under a sanitizer; the flood test sets its own.
    if (std::find(extra.begin(), extra.end(), "--hello-timeout") == extra.end()) {
      argv.insert(argv.end(), {"--hello-timeout", "30"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    admin_ = std::make_unique<ChildProcess>(argv, root_ + "/admin.err");
    std::optional<std::string> line = admin_->readUntil("listening on ", 20s);
    ASSERT_TRUE(line) << "the administration server did not start";
    address_ = line->substr(std::string("listening on ").size());
  }

  int port() const { return std::stoi(address_.substr(address_.rfind(':') + 1)); }

  std::vector<std::string> unitArgs(const std::string& name, const std::string& tokenFile) {
    return {QUON_UNIT_TOOL,
            "--unit",
            name,
            "--store",
            root_ + "/store-" + name,
            "--runtime",
            root_ + "/run-" + name,
            "--admin",
            address_,
            "--token-file",
            tokenFile.empty() ? tokens_ : tokenFile};
  }

  ChildProcess& startUnit(const std::string& name,
                          const std::vector<std::string>& environment = {}) {
    units_[name] = std::make_unique<ChildProcess>(unitArgs(name, ""), root_ + "/" + name + ".err",
                                                  environment);
    std::optional<std::string> line = units_[name]->readLine(30s);
    EXPECT_EQ(line.value_or("(nothing)"), "ready " + name);
    return *units_[name];
  }

  // "create COUNT" on the unit; once it has answered, waits until the administration server lists
  // the new bitmaps, which the unit tells it on a thread of its own after that answer, so that a
  // command about them finds them there. Returns the unit's answer.
  std::string create(const std::string& unit, int count) {
    std::string answer = command(unit, "create " + std::to_string(count));
    if (answer.rfind("created ", 0) != 0) return answer;
    std::vector<int> ids;
    std::istringstream words(answer.substr(std::string("created ").size()));
    for (int id; words >> id;) ids.push_back(id);
    EXPECT_TRUE(waitForListing([&](const std::string& listing) {
      std::set<int> listed;
      bool inUnit = false;
      std::istringstream lines(listing);
      for (std::string line; std::getline(lines, line);) {
        int id = 0;
        if (line.rfind("unit ", 0) == 0) {
          inUnit = line.rfind("unit " + unit + " connected ", 0) == 0;
        } else if (inUnit && std::sscanf(line.c_str(), "  bitmap %d", &id) == 1) {
          listed.insert(id);
        }
      }
      return std::all_of(ids.begin(), ids.end(), [&](int id) { return listed.count(id) > 0; });
    })) << "the administration server does not list "
        << answer << " of unit " << unit << "\n"
        << ls();
    return answer;
  }

  std::string command(const std::string& unit, const std::string& line) {
    units_.at(unit)->writeLine(line);
    if (std::optional<std::string> answer = units_.at(unit)->readLine(40s)) return *answer;
    std::optional<int> status = units_.at(unit)->wait(2s);
    return status
               ? "(no answer: unit " + unit + " ended with status " + std::to_string(*status) + ")"
               : "(no answer)";
  }

  // Runs quon-admin with the words; returns its exit code and output.
  std::pair<int, std::string> adminCommand(std::vector<std::string> words,
                                           const std::string& tokenFile = "") {
    std::vector<std::string> argv{QUON_ADMIN_TOOL};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(),
                {"--admin", address_, "--token-file", tokenFile.empty() ? tokens_ : tokenFile});
    const std::size_t before = FileText(root_ + "/command.err").size();
    ChildProcess child(argv, root_ + "/command.err");
    std::string output = child.readAll(30s);
    std::optional<int> code = child.wait(30s);
    lastError_ = FileText(root_ + "/command.err").substr(before);
    return {code.value_or(-1), output};
  }

  std::string ls() {
    auto [code, output] = adminCommand({"ls"});
    EXPECT_EQ(code, 0) << output;
    return output;
  }

  // Waits until `ls` shows what the predicate looks for.
  bool waitForListing(const std::function<bool(const std::string&)>& shows,
                      std::chrono::seconds deadline = 20s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (shows(ls())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static std::function<bool(const std::string&)> Shows(const std::string& text) {
    return [text](const std::string& listing) { return listing.find(text) != std::string::npos; };
  }

  // The attachments recorded in the database of the administration server.
  int attachmentRows(const std::string& db) {
    sqlite3* handle = nullptr;
    int rows = -1;
    if (sqlite3_open_v2((root_ + "/" + db).c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM attachments", -1, &statement, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        rows = sqlite3_column_int(statement, 0);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return rows;
  }

  // Waits until the database holds `rows` attachments: the server stores them in batches on a
  // thread of its own, after its tables (and so its listing) have changed. Returns the last count.
  int waitForAttachmentRows(const std::string& db, int rows) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int found = attachmentRows(db);
    while (found != rows && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      found = attachmentRows(db);
    }
    return found;
  }

  // The threads of a running process.
  static int Threads(pid_t pid) {
    int count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      (void)entry;
      ++count;
    }
    return count;
  }

  std::string storeFile(const std::string& unit, int id) {
    char name[32];
    std::snprintf(name, sizeof name, "%010d.qbm", id);
    return root_ + "/store-" + unit + "/" + name;
  }

  std::string root_;
  std::string tokens_;
  std::string tokenA_ = RandomToken();
  std::string tokenB_ = RandomToken();
  std::string tokenC_ = RandomToken();
  std::string address_;
  std::unique_ptr<ChildProcess> admin_;
  std::map<std::string, std::unique_ptr<ChildProcess>> units_;
  std::string lastError_;  // what the last adminCommand wrote to its standard error
};

TEST_F(AdminProcessTest, APeerJobReadsEveryPageOfAnotherUnitThroughItsFile) {
  startAdmin();
  startUnit("B");
  ASSERT_EQ(create("B", 3), "created 1 2 3");

  ChildProcess reader(
      [&] {
        std::vector<std::string> args = unitArgs("A", "");
        args.insert(args.end(), {"--peer", "B", "--expect", "3"});
        return args;
      }(),
      root_ + "/A.err");
  std::string output = reader.readAll(40s);
  ASSERT_EQ(reader.wait(40s), 0) << output;
  for (int id : {1, 2, 3}) {
    EXPECT_NE(output.find("checked bitmap " + std::to_string(id) + " of RIP unit B"),
              std::string::npos)
        << output;
  }
  // The rewritten path opens B's own file: both units are on this machine.
  EXPECT_NE(output.find("read from " + storeFile("B", 1)), std::string::npos) << output;
  // Every remote attachment ended: B stops at once.
  EXPECT_TRUE(waitForListing(Shows("attached-by-others=0")));
  EXPECT_EQ(command("B", "quit"), "stopped");
}

TEST_F(AdminProcessTest, PersistencyFromTheAdministrationCommandsKeepsAndThenRemovesABitmap) {
  startAdmin();
  startUnit("B");
  ASSERT_EQ(create("B", 2), "created 1 2");
  auto [persisted, persistOutput] = adminCommand({"persist", "B", "1"});
  ASSERT_EQ(persisted, 0) << persistOutput;
  EXPECT_NE(ls().find("  bitmap 1 persistent\n  bitmap 2\n"), std::string::npos) << ls();

  // Released, the persistent bitmap stays and the other one goes, also from the listing.
  ASSERT_EQ(command("B", "release"), "released 2");
  EXPECT_TRUE(std::filesystem::exists(storeFile("B", 1)));
  EXPECT_FALSE(std::filesystem::exists(storeFile("B", 2)));
  EXPECT_TRUE(waitForListing([](const std::string& listing) {
    return listing.find("unit B connected bitmaps=1") != std::string::npos &&
           listing.find("  bitmap 1 persistent\n") != std::string::npos &&
           listing.find("bitmap 2") == std::string::npos;
  })) << ls();
  startUnit("A");
  EXPECT_EQ(command("A", "read B 1").rfind("ok checked bitmap 1 of RIP unit B", 0), 0u);

  auto [cleared, clearOutput] = adminCommand({"clear", "B", "1"});
  ASSERT_EQ(cleared, 0) << clearOutput;
  // The unit removes the bitmap and tells the administration server with its next decrements.
  EXPECT_TRUE(waitForListing([](const std::string& listing) {
    return listing.find("unit B connected bitmaps=0") != std::string::npos;
  })) << ls();
  EXPECT_FALSE(std::filesystem::exists(storeFile("B", 1)));
}

// A persist or a clear answers what the owning unit did: after a clear that removed the bitmap
// (no handle held it), a persist of it fails naming it, and so does a second clear. No sequence
// of commands ends the unit or makes it report an error; its other persistent bitmap stays.
TEST_F(AdminProcessTest, APersistAfterAClearThatRemovedTheBitmapFailsAndTheUnitGoesOn) {
  startAdmin();
  startUnit("B");
  ASSERT_EQ(create("B", 2), "created 1 2");
  ASSERT_EQ(adminCommand({"persist", "B", "1", "2"}).first, 0) << lastError_;
  ASSERT_EQ(command("B", "release"), "released 2");

  auto [cleared, clearOutput] = adminCommand({"clear", "B", "1"});
  EXPECT_EQ(cleared, 0) << lastError_;
  EXPECT_EQ(clearOutput, "cleared: 1 bitmap(s) of RIP unit B\n");
  for (const char* again : {"persist", "clear"}) {
    auto [code, output] = adminCommand({again, "B", "1"});
    EXPECT_EQ(code, 1) << again << ": " << output;
    EXPECT_NE(lastError_.find("RIP unit B has no bitmap 1"), std::string::npos) << lastError_;
  }
  EXPECT_FALSE(std::filesystem::exists(storeFile("B", 1)));
  EXPECT_EQ(adminCommand({"persist", "B", "2"}).second,
            "bitmap 2 of RIP unit B already persistent\n");
  EXPECT_TRUE(std::filesystem::exists(storeFile("B", 2)));
  EXPECT_TRUE(
      waitForListing(Shows("unit B connected bitmaps=1 attached-by-others=0\n"
                           "  bitmap 2 persistent\n")))
      << ls();

  EXPECT_EQ(command("B", "quit"), "stopped");
  EXPECT_EQ(units_["B"]->wait(20s), 0);
  EXPECT_EQ(FileText(root_ + "/B.err").find("FATAL"), std::string::npos)
      << FileText(root_ + "/B.err");
}

// Two processes of one unit: the second (with a store of its own) is refused with a message that
// names the live one, which keeps its session. A process whose host stopped answering (here:
// stopped by SIGSTOP, so that its connection stays open) is dead to the server once the keepalive
// ends its session, and a new process of the unit then registers.
TEST_F(AdminProcessTest, ASecondProcessOfAUnitIsRefusedWhileTheFirstLives) {
  startAdmin();
  ChildProcess& first = startUnit("B");
  ASSERT_EQ(create("B", 1), "created 1");
  auto second = [&](const std::string& store) {
    std::vector<std::string> args = unitArgs("B", "");
    args[4] = root_ + "/" + store;  // after "--store"
    args[6] = root_ + "/run-" + store;
    return std::make_unique<ChildProcess>(args, root_ + "/" + store + ".err");
  };
  std::unique_ptr<ChildProcess> refused = second("store-B2");
  std::string answer = refused->readLine(40s).value_or("(nothing)");
  EXPECT_NE(answer.find("RIP unit B is registered already by a live process (host "),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find(" pid " + std::to_string(first.pid()) + ", from "), std::string::npos)
      << answer;
  EXPECT_EQ(refused->wait(20s), 1);

  // The first keeps its session: the listing is its, and another unit reads its page.
  EXPECT_NE(ls().find("unit B connected bitmaps=1 attached-by-others=0\n  bitmap 1\n"),
            std::string::npos)
      << ls();
  startUnit("A");
  EXPECT_EQ(command("A", "read B 1").rfind("ok checked bitmap 1 of RIP unit B", 0), 0u);

  first.kill(SIGSTOP);
  std::unique_ptr<ChildProcess> next = second("store-B3");
  EXPECT_EQ(next->readLine(40s).value_or("(nothing)"), "ready B");
  EXPECT_TRUE(waitForListing(Shows("unit B connected bitmaps=0"))) << ls();
  first.kill(SIGKILL);
  next->writeLine("quit");
  EXPECT_EQ(next->readLine(40s).value_or("(nothing)"), "stopped");
}

TEST_F(AdminProcessTest, AccessIsRefusedWithoutTheRightToken) {
  startAdmin();
  startUnit("B");
  ASSERT_EQ(create("B", 1), "created 1");

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> lines;
    bool asUnit;  // register as unit C, else run "persist B 1" as the administration
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"unknown token", {{"C", RandomToken()}}, true, "UNAUTHENTICATED"},
      {"another unit's token", {{"C", tokenA_}}, true, "PERMISSION_DENIED"},
      {"a unit's token for the administration commands",
       {{"@admin", tokenB_}},
       false,
       "PERMISSION_DENIED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = root_ + "/rogue-tokens";
    writeTokenFile(file, c.lines);
    if (c.asUnit) {
      ChildProcess rogue(unitArgs("C", file), root_ + "/C.err");
      std::string output = rogue.readAll(30s);
      EXPECT_EQ(rogue.wait(30s), 1);
      EXPECT_NE(output.find(c.expected), std::string::npos) << output;
    } else {
      auto [code, output] = adminCommand({"persist", "B", "1"}, file);
      EXPECT_EQ(code, 1);
    }
  }
  EXPECT_EQ(ls().find("bitmap 1 persistent"), std::string::npos);
  EXPECT_EQ(ls().find("unit C"), std::string::npos);

  ::chmod((root_ + "/rogue-tokens").c_str(), 0644);
  auto [code, output] = adminCommand({"ls"}, root_ + "/rogue-tokens");
  EXPECT_EQ(code, 1);
}

TEST_F(AdminProcessTest, AKilledUnitsRemoteHandlesAreReleasedSoTheOwnerCanStop) {
  startAdmin();
  startUnit("B");
  ASSERT_EQ(create("B", 1), "created 1");
  startUnit("A");
  ASSERT_EQ(command("A", "hold B 1"), "held " + storeFile("B", 1));
  ASSERT_EQ(command("B", "release"), "released 1");

  // B's disconnect waits for the bitmap that A holds.
  units_["B"]->writeLine("quit");
  ASSERT_TRUE(waitForListing(Shows("unit B connected leaving bitmaps=1 attached-by-others=1")))
      << ls();

  units_["A"]->kill(SIGKILL);
  ASSERT_TRUE(units_["A"]->wait(10s));
  EXPECT_EQ(units_["B"]->readLine(15s).value_or("(no answer)"), "stopped");
  EXPECT_TRUE(waitForListing(Shows("unit B disconnected"))) << ls();
  // The bitmap was not persistent: its last release removed it.
  EXPECT_FALSE(std::filesystem::exists(storeFile("B", 1)));
}

TEST_F(AdminProcessTest, ARestartOfTheAdministrationServerLosesNothing) {
  startAdmin();
  startUnit("B");
  ASSERT_EQ(create("B", 2), "created 1 2");
  ASSERT_EQ(adminCommand({"persist", "B", "1", "2"}).first, 0);
  ASSERT_EQ(command("B", "release"), "released 2");
  ASSERT_EQ(command("B", "quit"), "stopped");
  units_.clear();

  admin_->kill(SIGKILL);
  ASSERT_TRUE(admin_->wait(10s));
  startAdmin("admin.db", port());
  EXPECT_NE(ls().find("unit B disconnected bitmaps=2 attached-by-others=0\n"
                      "  bitmap 1 persistent\n  bitmap 2 persistent\n"),
            std::string::npos)
      << ls();

  // A fresh administration server learns B's bitmaps from the list B sends after its recovery.
  admin_->kill(SIGTERM);
  ASSERT_EQ(admin_->wait(10s), 0);
  startAdmin("fresh.db", port());
  EXPECT_EQ(ls().find("unit B"), std::string::npos);
  startUnit("B");
  EXPECT_TRUE(waitForListing(Shows("unit B connected bitmaps=2"))) << ls();
}

TEST_F(AdminProcessTest, ASecondAdministrationServerOnATakenAddressDoesNotStart) {
  startAdmin();
  ChildProcess second({QUON_ADMIN_TOOL, "serve", "--listen", address_, "--db", root_ + "/second.db",
                       "--token-file", tokens_},
                      root_ + "/second.err");
  std::string output = second.readAll(20s);
  EXPECT_EQ(second.wait(20s), 1) << output;
  EXPECT_EQ(output.find("listening on"), std::string::npos) << output;
  std::string text = FileText(root_ + "/second.err");
  EXPECT_NE(text.find("cannot listen on " + address_), std::string::npos) << text;
  // The first one still serves.
  EXPECT_EQ(ls().find("unit"), std::string::npos);
}

TEST_F(AdminProcessTest, ACrashOfTheAdministrationServerTellsItsSignalAndStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own handler reports crashes in this build";
#endif
  startAdmin();
  admin_->kill(SIGSEGV);
  EXPECT_EQ(admin_->wait(10s), 128 + SIGSEGV);
  std::string text = FileText(root_ + "/admin.err");
  EXPECT_NE(text.find("quon-admin: fatal signal SEGV, stack:\n"), std::string::npos) << text;
  // Frames follow; the signal may land on any thread, but every stack ends in libc.
  EXPECT_NE(text.find("libc.so.6"), std::string::npos) << text;
}

TEST_F(AdminProcessTest, AUnitReconnectsToARestartedAdministrationServerAndTellsItsBitmaps) {
  startAdmin();
  startUnit("B");
  ASSERT_EQ(create("B", 2), "created 1 2");
  startUnit("A");
  admin_->kill(SIGKILL);
  ASSERT_TRUE(admin_->wait(10s));

  // While the administration server is gone, a remote call fails at once with a clear error.
  std::string failed = command("A", "read B 1");
  EXPECT_EQ(failed.rfind("error ", 0), 0u) << failed;
  EXPECT_NE(failed.find("bitmap 1 of RIP unit B"), std::string::npos) << failed;

  startAdmin("fresh.db", port());
  ASSERT_TRUE(waitForListing([](const std::string& listing) {
    return listing.find("unit A connected") != std::string::npos &&
           listing.find("unit B connected bitmaps=2") != std::string::npos;
  })) << ls();
  EXPECT_EQ(command("A", "read B 2").rfind("ok checked bitmap 2 of RIP unit B", 0), 0u);
  EXPECT_EQ(command("A", "quit"), "stopped");
  EXPECT_EQ(command("B", "quit"), "stopped");
}

TEST_F(AdminProcessTest, ACallToAUnitThatIsGoneFailsWithAClearError) {
  startAdmin();
  startUnit("A");
  std::string missing = command("A", "read B 1");
  EXPECT_EQ(missing.rfind("error ", 0), 0u) << missing;
  EXPECT_NE(missing.find("RIP unit B is not connected"), std::string::npos) << missing;

  startUnit("B");
  ASSERT_EQ(create("B", 1), "created 1");
  // A bitmap the owning unit does not have gives an empty handle on the requesting side.
  EXPECT_EQ(command("A", "read B 7"), "error bitmap 7 of RIP unit B does not exist");
  units_["B"]->kill(SIGKILL);
  ASSERT_TRUE(units_["B"]->wait(10s));
  ASSERT_TRUE(waitForListing(Shows("unit B disconnected")));
  std::string gone = command("A", "read B 1");
  EXPECT_NE(gone.find("RIP unit B is not connected"), std::string::npos) << gone;
}

TEST_F(AdminProcessTest, AttachmentsOfAUnitThatDiedWhileTheServerWasDownEndAfterTheGrace) {
  startAdmin();
  startUnit("B");
  ASSERT_EQ(create("B", 1), "created 1");
  startUnit("A");
  ASSERT_EQ(command("A", "hold B 1"), "held " + storeFile("B", 1));
  ASSERT_EQ(command("B", "release"), "released 1");

  ASSERT_EQ(waitForAttachmentRows("admin.db", 1), 1);
  admin_->kill(SIGKILL);
  ASSERT_TRUE(admin_->wait(10s));
  units_["A"]->kill(SIGKILL);
  ASSERT_TRUE(units_["A"]->wait(10s));

  // The restarted server knows from its database that A holds B's bitmap; A does not come back,
  // so after the grace the attachment ends on A's behalf and B's disconnect can finish. That last
  // release removes B's bitmap, which was not persistent; the server lists it until B's decrement
  // reaches it, which it does when the grace ended before B left, not when B was leaving by then
  // (the farewell ends B's stream first).
  startAdmin("admin.db", port());
  ASSERT_TRUE(waitForListing(Shows("unit B connected"))) << ls();
  units_["B"]->writeLine("quit");
  EXPECT_EQ(units_["B"]->readLine(30s).value_or("(no answer)"), "stopped");
  EXPECT_TRUE(waitForListing([](const std::string& listing) {
    return listing.find("unit B disconnected bitmaps=1 attached-by-others=0") !=
               std::string::npos ||
           listing.find("unit B disconnected bitmaps=0 attached-by-others=0") != std::string::npos;
  })) << ls();
  EXPECT_FALSE(std::filesystem::exists(storeFile("B", 1)));
  EXPECT_EQ(waitForAttachmentRows("admin.db", 0), 0);
}

// After a restart a unit recovers its store, which makes every recovered bitmap persistent; the
// administration server knows it (here a fresh one, which knows nothing else of the unit), and a
// persist of such a bitmap is answered, not sent to the unit (which would report a second set as
// a fatal error).
TEST_F(AdminProcessTest, TheRecoveredBitmapsOfARestartedUnitArePersistentAtTheServer) {
  startAdmin();
  startUnit("B");
  ASSERT_EQ(create("B", 2), "created 1 2");
  ASSERT_EQ(adminCommand({"persist", "B", "1"}).first, 0);
  ASSERT_EQ(command("B", "quit"), "stopped");  // 2 goes with its handle, 1 stays
  units_.clear();
  admin_->kill(SIGTERM);
  ASSERT_EQ(admin_->wait(10s), 0);
  startAdmin("fresh.db");
  startUnit("B");
  ASSERT_TRUE(waitForListing(
      Shows("unit B connected bitmaps=1 attached-by-others=0\n  bitmap 1 persistent\n")))
      << ls();

  auto [persisted, persistOutput] = adminCommand({"persist", "B", "1"});
  EXPECT_EQ(persisted, 0) << persistOutput;
  EXPECT_EQ(persistOutput, "bitmap 1 of RIP unit B already persistent\n");
  // B goes on: a new bitmap is not persistent until it is made so, and clearing twice is told.
  ASSERT_EQ(create("B", 1), "created 2");
  EXPECT_EQ(adminCommand({"persist", "B", "2", "1"}).second,
            "bitmap 1 of RIP unit B already persistent\npersistent: 1 bitmap(s) of RIP unit B\n");
  EXPECT_EQ(adminCommand({"clear", "B", "1"}).second, "cleared: 1 bitmap(s) of RIP unit B\n");
  EXPECT_TRUE(waitForListing(Shows("unit B connected bitmaps=1"))) << ls();
  EXPECT_EQ(adminCommand({"clear", "B", "2", "2"}).second, "cleared: 1 bitmap(s) of RIP unit B\n");
  EXPECT_EQ(adminCommand({"clear", "B", "2"}).second, "bitmap 2 of RIP unit B not persistent\n");
  EXPECT_EQ(command("B", "quit"), "stopped");
  EXPECT_EQ(units_["B"]->wait(10s), 0);
  std::string text = FileText(root_ + "/B.err");
  EXPECT_EQ(text.find("already persistent"), std::string::npos) << text;
  EXPECT_EQ(text.find("is not persistent"), std::string::npos) << text;
}

// Streams that never say hello take no thread each: without a valid token they are refused at
// once, with one they are held to a few per unit (without tokens to a few hundred) and ended at
// the hello deadline; a unit registers meanwhile.
TEST_F(AdminProcessTest, AFloodOfSilentStreamsTakesNoThreadsAndAUnitStillRegisters) {
  using grpc::StatusCode;
  struct Case {
    const char* what;
    bool withTokens;
    std::string token;
    int waiting;  // streams held until the hello deadline; the others are refused at once
    StatusCode refusal;
  };
  const std::vector<Case> cases = {
      {"without a token", true, "", 0, StatusCode::UNAUTHENTICATED},
      {"with an unknown token", true, RandomToken(), 0, StatusCode::UNAUTHENTICATED},
      {"with the token of unit C", true, tokenC_, 4, StatusCode::RESOURCE_EXHAUSTED},
      {"to a server without tokens", false, "", 256, StatusCode::RESOURCE_EXHAUSTED},
  };
  constexpr int kStreams = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startAdmin("admin.db", 0, {"--hello-timeout", "2"}, c.withTokens);
    int before = Threads(admin_->pid());
    {
      const auto floodStart = std::chrono::steady_clock::now();
      kestrin::admin::SilentStreams flood(address_, kStreams, c.token);
      ASSERT_EQ(flood.waitForEnd(kStreams - c.waiting, 30s), kStreams - c.waiting) << "refused";
      // Whether every stream reached the server before the first held one could reach its hello
      // deadline (2 s): only then are exactly `waiting` of them held. On a slower run (a
      // sanitizer, a loaded machine) a held stream that ended makes room for a later one.
      const bool allArrivedInTime = std::chrono::steady_clock::now() - floodStart < 2s;
      int during = Threads(admin_->pid());
      std::printf("%s: %d threads before, %d during a flood of %d silent streams\n", c.what, before,
                  during, kStreams);
      EXPECT_LT(during, before + 256) << before << " threads before the flood";
      ChildProcess& unit = startUnit("A");
      (void)unit;
      ASSERT_EQ(flood.waitForEnd(kStreams, 30s), kStreams) << "ended at the hello deadline";
      // Counted, not told by their place in the order of ending: the server refuses a stream when
      // it arrives, but on a loaded machine the last refusals of the flood can reach this side
      // after the held streams' hello deadline.
      std::map<StatusCode, int> codes;
      std::map<StatusCode, std::string> messages;  // the last of each
      for (const grpc::Status& status : flood.ended()) {
        ++codes[status.error_code()];
        messages[status.error_code()] = status.error_message();
      }
      EXPECT_EQ(codes[c.refusal] + codes[StatusCode::DEADLINE_EXCEEDED], kStreams)
          << messages[c.refusal];
      if (allArrivedInTime) {
        EXPECT_EQ(codes[StatusCode::DEADLINE_EXCEEDED], c.waiting)
            << messages[StatusCode::DEADLINE_EXCEEDED];
      } else {
        EXPECT_GE(codes[StatusCode::DEADLINE_EXCEEDED], c.waiting)
            << messages[StatusCode::DEADLINE_EXCEEDED];
      }
    }
    EXPECT_EQ(command("A", "quit"), "stopped");
    units_.clear();
  }
}

TEST_F(AdminProcessTest, WithCertificatesEveryCallGoesOverTls) {
  // A certificate authority and a server certificate for 127.0.0.1, made for this test.
  { std::ofstream(root_ + "/san.ext") << "subjectAltName=IP:127.0.0.1"; }
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=ca", "-keyout",
       "ca.key", "-out", "ca.pem"},
      {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=admin", "-keyout", "server.key",
       "-out", "server.csr"},
      {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-days", "1", "-extfile", "san.ext", "-out", "server.pem"}};
  for (const std::vector<std::string>& step : steps) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), step.begin(), step.end());
    const kestrin::test::ProgramOutput made = kestrin::test::RunProgram(argv, {}, 60s, root_);
    ASSERT_EQ(made.exitStatus, 0) << step.front() << ": " << made.output;
  }
  startAdmin("admin.db", 0,
             {"--tls-cert", root_ + "/server.pem", "--tls-key", root_ + "/server.key"});
  startUnit("B", {"QUON_ADMIN_TLS_CA=" + root_ + "/ca.pem"});
  ASSERT_EQ(command("B", "create 1"), "created 1");

  // A unit that does not trust the certificate cannot register.
  ChildProcess plain(unitArgs("A", ""), root_ + "/A.err");
  std::string output = plain.readAll(30s);
  EXPECT_EQ(plain.wait(30s), 1);
  EXPECT_NE(output.find("cannot register RIP unit A"), std::string::npos) << output;
  EXPECT_EQ(command("B", "quit"), "stopped");
}

TEST_F(AdminProcessTest, LsPrintsTheUnitsAndTheirBitmapsAsJson) {
  startAdmin();
  startUnit("B");
  ASSERT_EQ(create("B", 2), "created 1 2");
  ASSERT_EQ(adminCommand({"persist", "B", "1"}).first, 0);
  ASSERT_TRUE(waitForListing(Shows("  bitmap 1 persistent\n  bitmap 2\n"))) << ls();
  auto [code, output] = adminCommand({"ls", "--json"});
  ASSERT_EQ(code, 0) << output;
  const nlohmann::json listing = nlohmann::json::parse(output);
  ASSERT_EQ(listing["units"].size(), 1u) << output;
  const nlohmann::json& unit = listing["units"][0];
  EXPECT_EQ(unit["unit"], "B");
  EXPECT_EQ(unit["connected"], true);
  EXPECT_EQ(unit["leaving"], false);
  EXPECT_EQ(unit["attached_by_others"], 0);
  EXPECT_EQ(unit["bitmaps"], nlohmann::json::parse(R"([{"id": 1, "persistent": true},
                                                       {"id": 2, "persistent": false}])"));
  EXPECT_EQ(command("B", "quit"), "stopped");
}

}  // namespace
}  // namespace quon_grpc_test
