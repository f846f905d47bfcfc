// The configuration file: every kind of value, the precedence of the environment over the file,
// and errors that name the file, the line and the key.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace {

using kestrin::dovrel::quon::Settings;

// Gives each test its own empty file under /tmp and removes it afterwards. Tests in one process
// share its environment, so the fixture also clears the variable that one of them sets.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quon-config-test-XXXXXX";
    // mkstemp replaces the X's in place, so the pattern has to be a writable array and path_ can
    // be taken from it only after this call. It also creates the file, so the name is already
    // reserved when the tests write to it.
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = pattern;
  }
  // Runs after a failed test too. The result of unlink is ignored because a test may have removed
  // the file already.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::unsetenv("QUON_SHM_SIZE");
  }
  // The temporary stream truncates the old text and closes at the end of the statement, so the
  // whole text is in the file before anything reads it.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  // The message of the error that reading the file throws, or "" when it reads.
  std::string errorOf(const std::string& text) {
    write(text);
    try {
      // The settings are dropped: only whether the call throws matters here.
      Settings::FromFileAndEnvironment(path_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::string path_;
};

TEST_F(ConfigFileTest, EveryKindOfValueIsRead) {
  // The store key stands before the [quon] header and the others after it, so both places are
  // covered, as are comments begun by '#' and by ';'.
  write(
      "# a unit of the press\n"
      "store = /var/lib/quon/rip7/store\n"
      "[quon]\n"
      "; sizes, numbers, flags and pairs\n"
      "runtime_dir = /run/quon/rip7\n"
      "shm_size = 512M\n"
      "shm_warm = 64M\n"
      "rip_unit = rip7\n"
      "trace_level = 2\n"
      "rip_processes = 6\n"
      "sync = no\n"
      "remote_roots = rip2=/net/rip2/;rip3=/net/rip3/\n"
      "admin = 10.0.0.5:7420\n"
      "admin_token_file = /etc/quon/tokens\n"
      "admin_tls_ca = /etc/quon/ca.pem\n"
      "http = 127.0.0.1:9427\n"
      "http_token_file = /etc/quon/http-token\n");
  const Settings settings = Settings::FromFileAndEnvironment(path_);
  EXPECT_EQ(settings.storeDirectory, "/var/lib/quon/rip7/store");
  EXPECT_EQ(settings.runtimeDirectory, "/run/quon/rip7");
  // The suffix M counts in units of 2^20: 512M is 512 * 1048576 = 536870912 bytes.
  EXPECT_EQ(settings.sharedMemorySize, std::int64_t{512} << 20);
  EXPECT_EQ(settings.sharedMemoryWarmBytes, std::int64_t{64} << 20);
  EXPECT_EQ(settings.ripUnitId, "rip7");
  EXPECT_EQ(settings.traceLevel, 2);
  EXPECT_EQ(settings.ripProcesses, 6);
  EXPECT_FALSE(settings.syncWrites);
  // The value is split at ';' into pairs and each pair at '=' into unit and root. The closing '/'
  // of the root is kept.
  EXPECT_EQ(settings.remoteRoots.at("rip3"), "/net/rip3/");
  EXPECT_EQ(settings.adminAddress, "10.0.0.5:7420");
  EXPECT_EQ(settings.adminTokenFile, "/etc/quon/tokens");
  EXPECT_EQ(settings.adminTlsCa, "/etc/quon/ca.pem");
  EXPECT_EQ(settings.httpAddress, "127.0.0.1:9427");
  EXPECT_EQ(settings.httpTokenFile, "/etc/quon/http-token");
}

TEST_F(ConfigFileTest, TheEnvironmentWinsOverTheFileAndTheFileOverTheDefaults) {
  // The three checks below cover one layer each: shm_size is in the file and the environment,
  // rip_unit in the file alone, store in neither. The last two need QUON_RIP_UNIT and QUON_STORE
  // to be unset in the environment of the test run.
  write("shm_size = 512M\nrip_unit = rip7\n");
  ::setenv("QUON_SHM_SIZE", "128M", 1);
  const Settings settings = Settings::FromFileAndEnvironment(path_);
  EXPECT_EQ(settings.sharedMemorySize, std::int64_t{128} << 20);
  EXPECT_EQ(settings.ripUnitId, "rip7");
  EXPECT_EQ(settings.storeDirectory, Settings::Defaults().storeDirectory);
}

// Only a regular file of at most 64 KiB is read: a directory, a device that never ends, a FIFO
// that nobody writes and an oversized file are refused at once, naming the file and the cause.
TEST_F(ConfigFileTest, OnlyARegularFileOfBoundedSizeIsRead) {
  // The extra paths are built from the unique path_, so parallel runs do not meet. TearDown knows
  // only path_, so this test removes them itself.
  const std::string directory = path_ + ".d";
  const std::string fifo = path_ + ".fifo";
  const std::string large = path_ + ".large";
  const std::string link = path_ + ".link";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 2 + 65536 + 1 = 65539 bytes, three over the bound of 65536. The text is one comment line, so
  // nothing but its size can get it refused.
  std::ofstream(large) << "# " << std::string(64 * 1024, 'x') << "\n";
  write("trace_level = 2\n");
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    const char* cause;
  };
  for (const Case& c :
       std::vector<Case>{{directory, "it is a directory, not a regular file"},
                         {"/dev/zero", "it is a character device, not a regular file"},
                         {fifo, "it is a FIFO, not a regular file"},
                         {large, "it is larger than 64 KiB, the bound of a configuration file"}}) {
    try {
      Settings::FromFileAndEnvironment(c.path);
      // ADD_FAILURE lets the loop go on to the other cases and to the removal of the extra files,
      // where FAIL would return at once.
      ADD_FAILURE() << c.path << " was read";
    } catch (const std::runtime_error& e) {
      // The whole message is compared, so a change of wording in the reader has to be made here
      // too.
      EXPECT_EQ(std::string(e.what()),
                "cannot read the configuration file " + c.path + ": " + c.cause);
    }
  }
  EXPECT_EQ(Settings::FromFileAndEnvironment(link).traceLevel, 2);  // a link to a file is read
  ::unlink(link.c_str());
  ::unlink(large.c_str());
  ::unlink(fifo.c_str());
  ::rmdir(directory.c_str());
}

TEST_F(ConfigFileTest, ABadFileIsRefusedNamingTheFileTheLineAndTheKey) {
  struct Case {
    const char* text;
    const char* named;  // besides the file's path
  } cases[] = {
      {"store = /s\nshm_sise = 1G\n", "unknown key 'shm_sise' (line 2)"},
      {"[unit]\nstore = /s\n", "unknown section [unit]"},
      {"shm_size = lots\n", "shm_size: expected a size"},
      {"sync = maybe\n", "sync: expected 0 or 1"},
      {"trace_level = 1\nthis is not a setting\n", "(line 2)"},
      {"remote_roots = rip2\n", "remote_roots: expected unit=root"},
      {"trace_level = 99\n", "trace_level: 99 is not within 0 to 3"},
      {"http_max_per_address = 0\n", "http_max_per_address: 0 is not within 1 to 4096"},
      {"rip_processes = 65\n", "rip_processes: 65 is not within 0 to 64"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so no text is left over from the case before.
    const std::string error = errorOf(c.text);
    // A file that is wrongly accepted gives "", in which no expected text is found, so the case
    // fails here as well.
    EXPECT_NE(error.find(c.named), std::string::npos) << c.text << " gave: " << error;
    EXPECT_NE(error.find(path_), std::string::npos) << error;
  }
  ::unlink(path_.c_str());
  try {
    // The file was unlinked just above, so opening it fails with ENOENT, whose system text the
    // message must carry after the path.
    Settings::FromFileAndEnvironment(path_);
    FAIL() << "a missing file must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path_ + ": No such file or directory"), std::string::npos)
        << e.what();
  }
}

}  // namespace
