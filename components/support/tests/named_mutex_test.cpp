// The system-wide named mutex: holds shared within a process, exclusive between processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "settings/settings.h"
#include "support/i_scoped_named_mutex.h"
#include "support_fixture.h"

namespace kestrin::dovrel::quon {
namespace {

using testing::ChildProcess;
using testing::ParentLink;
using testing::TempDirectory;
using testing::TestSettings;

constexpr const char* kName = "QUON_MUTEX";

// Whether a freshly forked process can take the mutex now.
bool otherProcessCanTake(const char* name) {
  // Holds are shared within a process, so only another process can tell whether the mutex is
  // taken. The child lets go of it again before it exits.
  ChildProcess child([name](ParentLink&) {
    try {
      auto mutex = IScopedNamedMutex::CreateScopedNamedMutex(name);
      return 0;
    } catch (const std::runtime_error&) {
      return 1;
    }
  });
  const int status = child.wait();
  // Statuses such as -1 for a child that timed out or 121 for an exception of another kind say
  // nothing about the mutex, so they must not count as an answer.
  if (status != 0 && status != 1) throw std::runtime_error("probe failed");
  return status == 0;
}

// A file that cannot be opened reads as empty text.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class NamedMutexTest : public ::testing::Test {
 protected:
  std::string lockPath(const std::string& name) const {
    return directory_.path() + "/" + name + ".lock";
  }

  // Declared before settings_, which needs its path; destroyed after it, so the directory exists
  // as long as the settings name it.
  TempDirectory directory_;
  ScopedSettings settings_{TestSettings(directory_.path())};
};

TEST_F(NamedMutexTest, HoldersInOneProcessShareTheHoldUntilTheLastGoes) {
  auto first = IScopedNamedMutex::CreateScopedNamedMutex(kName);
  auto second = IScopedNamedMutex::CreateScopedNamedMutex(kName);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(otherProcessCanTake(kName));
  first.reset();
  EXPECT_FALSE(otherProcessCanTake(kName)) << "the second holder still holds it";
  EXPECT_TRUE(otherProcessCanTake("OTHER_MUTEX")) << "names are independent";
  second.reset();
  EXPECT_TRUE(otherProcessCanTake(kName));
}

TEST_F(NamedMutexTest, ConcurrentTakesAndReleasesInOneProcessNeverConflict) {
  std::atomic<int> conflicts{0};
  std::vector<std::thread> threads;
  // 8 threads take and drop the mutex 300 times each, so the last holder's release keeps meeting
  // new takes. A runtime_error here would mean that the process got in its own way.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        try {
          auto mutex = IScopedNamedMutex::CreateScopedNamedMutex(kName);
        } catch (const std::runtime_error&) {
          ++conflicts;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(conflicts.load(), 0);
}

TEST_F(NamedMutexTest, AnotherProcessHoldingItIsNamedAndKillingItFreesTheMutex) {
  ChildProcess child([](ParentLink& parent) {
    auto mutex = IScopedNamedMutex::CreateScopedNamedMutex(kName);
    parent.say("held");
    // Blocks while the parent keeps its end of the pipe open, so the mutex stays held.
    parent.listen();  // until killed
    return 0;
  });
  // Waiting for this line makes sure that the child has the mutex before the parent tries.
  ASSERT_EQ(child.listen(), "held");
  try {
    IScopedNamedMutex::CreateScopedNamedMutex(kName);
    FAIL() << "took a mutex another process holds";
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("\"QUON_MUTEX\""), std::string::npos) << message;
    EXPECT_NE(message.find(lockPath(kName)), std::string::npos) << message;
    EXPECT_NE(message.find("pid " + std::to_string(child.pid())), std::string::npos) << message;
    // The child is a fork of this test, so both have the same program name.
    EXPECT_NE(message.find(program_invocation_short_name), std::string::npos) << message;
  }
  // Returns only after the child is reaped; by then the kernel has closed its files, and the next
  // take needs no retry.
  child.kill();
  auto mutex = IScopedNamedMutex::CreateScopedNamedMutex(kName);
  // rfind() with position 0 looks only at the start, so the text must begin with this pid and a
  // space.
  EXPECT_EQ(readFile(lockPath(kName)).rfind(std::to_string(::getpid()) + " ", 0), 0u)
      << "the lock file names the new holder: " << readFile(lockPath(kName));
}

TEST_F(NamedMutexTest, RuntimeDirectoryIsCreatedPrivateAndTheLockFileToo) {
  // Neither nested nor run exists yet, so taking the mutex has to create both levels.
  const std::string runtime = directory_.path() + "/nested/run";
  ScopedSettings nested(TestSettings(runtime));
  auto mutex = IScopedNamedMutex::CreateScopedNamedMutex(kName);
  struct stat directory {};
  struct stat lockFile {};
  // lstat() does not follow links, so the modes are those of the entries themselves. The mask 0777
  // drops the file type bits before the comparison.
  ASSERT_EQ(::lstat(runtime.c_str(), &directory), 0);
  ASSERT_EQ(::lstat((runtime + "/QUON_MUTEX.lock").c_str(), &lockFile), 0);
  EXPECT_EQ(directory.st_mode & 0777, 0700u);
  EXPECT_EQ(lockFile.st_mode & 0777, 0600u);
}

TEST_F(NamedMutexTest, UnsafeOrMalformedTargetsAreRefused) {
  namespace fs = std::filesystem;
  const std::string elsewhere = directory_.path() + "/elsewhere";
  fs::create_directory(elsewhere);
  // The link's target does not exist: an open that followed the link and created files would make
  // it appear, which the check on elsewhere/target would show.
  fs::create_symlink(elsewhere + "/target", lockPath("LINKED"));
  EXPECT_THROW(IScopedNamedMutex::CreateScopedNamedMutex("LINKED"), std::runtime_error);
  EXPECT_FALSE(fs::exists(elsewhere + "/target")) << "nothing was created through the link";

  const std::string linkedDirectory = directory_.path() + "/linked-run";
  fs::create_directory_symlink(elsewhere, linkedDirectory);
  {
    // Lasts to the end of this block, so the malformed names below are tried in the fixture's own
    // directory again.
    ScopedSettings linked(TestSettings(linkedDirectory));
    EXPECT_THROW(IScopedNamedMutex::CreateScopedNamedMutex(kName), std::runtime_error);
  }
  for (const char* bad : {"", "a/b", "..", "."}) {
    // Malformed names raise invalid_argument, unlike the runtime_error for a path that is refused
    // or a mutex held elsewhere.
    EXPECT_THROW(IScopedNamedMutex::CreateScopedNamedMutex(bad), std::invalid_argument) << bad;
  }
}

TEST_F(NamedMutexTest, FilesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  { std::ofstream(lockPath("FOREIGN")) << ""; }
  // The test runs as root here, so any owner other than 0 makes the file another user's.
  ASSERT_EQ(::chown(lockPath("FOREIGN").c_str(), 4242, 4242), 0);
  EXPECT_THROW(IScopedNamedMutex::CreateScopedNamedMutex("FOREIGN"), std::runtime_error);

  const std::string foreignDirectory = directory_.path() + "/foreign";
  std::filesystem::create_directory(foreignDirectory);
  ASSERT_EQ(::chown(foreignDirectory.c_str(), 4242, 4242), 0);
  // From here the runtime directory itself is the foreign one, while the mutex name is an ordinary
  // one.
  ScopedSettings foreign(TestSettings(foreignDirectory));
  EXPECT_THROW(IScopedNamedMutex::CreateScopedNamedMutex(kName), std::runtime_error);
}

}  // namespace
}  // namespace kestrin::dovrel::quon
