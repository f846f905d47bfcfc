// Settings from the environment and the flags: sizes, roots, bad values, scoped overrides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/rip_unit_id.h"
#include "settings/settings.h"

namespace {

using kestrin::dovrel::quon::ParseByteSize;
using kestrin::dovrel::quon::ParseRemoteRoots;
using kestrin::dovrel::quon::Settings;

// Sizes are plain bytes or carry a suffix for a power of 1024, so 64K is 64 * 1024 = 65536.
TEST(SettingsTest, ByteSizesParseWithSuffixes) {
  struct Case {
    const char* text;
    std::int64_t bytes;
  } cases[] = {{"4096", 4096}, {"64K", 64 << 10}, {"64M", 64 << 20}, {"1G", 1 << 30}, {"0", 0}};
  for (const Case& c : cases) EXPECT_EQ(ParseByteSize(c.text, "size"), c.bytes) << c.text;
  // In turn: nothing at all, a suffix without a number, a negative size, an unknown suffix and a
  // fraction.
  for (const char* bad : {"", "M", "-1", "12X", "1.5G"}) {
    EXPECT_THROW(ParseByteSize(bad, "QUON_SHM_SIZE"), std::invalid_argument) << bad;
  }
}

TEST(SettingsTest, RemoteRootsParseAsPairs) {
  auto roots = ParseRemoteRoots("rip1=/;rip2=/net/rip2/");
  EXPECT_EQ(roots.at("rip1"), "/");
  EXPECT_EQ(roots.at("rip2"), "/net/rip2/");
  // A pair without '=' is refused, and so is one whose unit name is empty.
  EXPECT_THROW(ParseRemoteRoots("rip1"), std::invalid_argument);
  EXPECT_THROW(ParseRemoteRoots("=/"), std::invalid_argument);
}

TEST(SettingsTest, EnvironmentOverridesDefaultsAndBadValuesNameTheVariable) {
  ::setenv("QUON_STORE", "/tmp/somewhere", 1);
  ::setenv("QUON_SHM_SIZE", "64M", 1);
  ::setenv("QUON_SYNC", "0", 1);
  ::setenv("QUON_CODEC_THREADS", "4", 1);
  // Read once with all four variables set; the result is a plain value, so the changes to the
  // environment below do not touch it.
  Settings settings = Settings::FromEnvironment();
  EXPECT_EQ(settings.storeDirectory, "/tmp/somewhere");
  EXPECT_EQ(settings.sharedMemorySize, 64 << 20);
  EXPECT_FALSE(settings.syncWrites);
  EXPECT_EQ(settings.codecThreads, 4);
  // QUON_CODEC_THREADS is still 4 at this point, so the 0 also shows that Defaults does not look
  // at the environment.
  EXPECT_EQ(Settings::Defaults().codecThreads, 0);  // every core the process may use
  const std::pair<const char*, const char*> bad[] = {
      {"QUON_TRACE_LEVEL", "two"}, {"QUON_CODEC_THREADS", "-1"}, {"QUON_CODEC_THREADS", "257"}};
  // Each variable is unset before the next round. Were QUON_TRACE_LEVEL left at "two", the rounds
  // for QUON_CODEC_THREADS could fail on it and name the wrong variable.
  for (const auto& [name, value] : bad) {
    ::setenv(name, value, 1);
    try {
      Settings::FromEnvironment();
      ADD_FAILURE() << name << "=" << value << " must not parse";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
    ::unsetenv(name);
  }
  // The environment outlives the test, so whatever was set has to go, or later tests in this
  // process would read it. Unsetting a variable that is already gone does no harm.
  for (const char* name :
       {"QUON_STORE", "QUON_SHM_SIZE", "QUON_SYNC", "QUON_TRACE_LEVEL", "QUON_CODEC_THREADS"}) {
    ::unsetenv(name);
  }
}

// A whole-number setting is held to its range from the environment as from a flag: a trace level
// of 99 is no more taken from QUON_TRACE_LEVEL than from --trace-level.
TEST(SettingsTest, WholeNumbersFromTheEnvironmentAreHeldToTheirRange) {
  struct Case {
    const char* variable;
    const char* value;
    const char* message;  // empty: taken
  };
  // The value 99999999999 does not fit in 32 bits, yet must be reported as out of range with its
  // digits intact, not as something that is no number. A trailing space or an empty value counts
  // as no number. Some messages leave out the bounds because only the beginning is compared.
  for (const Case& c : std::vector<Case>{
           {"QUON_TRACE_LEVEL", "99", "QUON_TRACE_LEVEL: 99 is not within 0 to 3"},
           {"QUON_TRACE_LEVEL", "-1", "QUON_TRACE_LEVEL: -1 is not within 0 to 3"},
           {"QUON_TRACE_LEVEL", "99999999999", "QUON_TRACE_LEVEL: 99999999999 is not within"},
           {"QUON_TRACE_LEVEL", "2 ", "QUON_TRACE_LEVEL: '2 ' is not a number"},
           {"QUON_TRACE_LEVEL", "", "QUON_TRACE_LEVEL: '' is not a number"},
           {"QUON_TRACE_LEVEL", "3", ""},
           {"QUON_HTTP_MAX_CONNECTIONS", "0",
            "QUON_HTTP_MAX_CONNECTIONS: 0 is not within 1 to 4096"},
           {"QUON_HTTP_MAX_PER_ADDRESS", "4", ""},
           {"QUON_HTTP_HEADER_TIMEOUT", "3601", "QUON_HTTP_HEADER_TIMEOUT: 3601 is not within"},
           {"QUON_JOB_QUEUE_LIMIT", "0", "QUON_JOB_QUEUE_LIMIT: 0 is not within 1 to 100000"},
           {"QUON_JOB_QUEUE_LIMIT", "7", ""},
       }) {
    // Adds the variable and value to every failure below, since all cases share the same lines.
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    ::setenv(c.variable, c.value, 1);
    try {
      const Settings settings = Settings::FromEnvironment();
      // Reached only when nothing was thrown, so a case that expects a message fails here.
      EXPECT_STREQ(c.message, "");
      // The only trace level in the table that is taken is 3, the top of its range, so the
      // expected value can be fixed here. The same holds for the 4 and the 7 below.
      if (std::string(c.variable) == "QUON_TRACE_LEVEL") {
        EXPECT_EQ(settings.traceLevel, 3);
      }
      if (std::string(c.variable) == "QUON_HTTP_MAX_PER_ADDRESS") {
        EXPECT_EQ(settings.httpMaxPerAddress, 4);
      }
      if (std::string(c.variable) == "QUON_JOB_QUEUE_LIMIT") {
        EXPECT_EQ(settings.jobQueueLimit, 7);
      }
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 looks only at the start, so this asks whether the error begins with
      // the message. An empty message would match any error, which is why the next line refuses
      // it.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      EXPECT_STRNE(c.message, "");
    }
    ::unsetenv(c.variable);
  }
}

// The one rule for RIP unit ids: 1 to 64 of A-Za-z0-9_.-; QUON_RIP_UNIT is held to it.
TEST(SettingsTest, RipUnitIdsFollowOneRule) {
  // The third id has exactly 64 characters, the longest allowed; the list below starts one
  // character beyond, at 65.
  for (const std::string& id :
       {std::string("rip1"), std::string("A-b_c.9"), std::string(64, 'x')}) {
    EXPECT_NO_THROW(kestrin::dovrel::quon::CheckRipUnitId(id, "id")) << id;
  }
  // In "../x" the dots are allowed characters, so it is the slash that gets it refused. The last
  // id consists of two bytes outside ASCII, which do not count as letters.
  for (const std::string& id : {std::string(""), std::string(65, 'x'), std::string("../x"),
                                std::string("a b"), std::string("a:b"), std::string("\xc3\xa9")}) {
    EXPECT_THROW(kestrin::dovrel::quon::CheckRipUnitId(id, "id"), std::invalid_argument) << id;
  }
  ::setenv("QUON_RIP_UNIT", "../x", 1);
  try {
    Settings::FromEnvironment();
    ADD_FAILURE() << "a bad RIP unit id must not be taken";
  } catch (const std::invalid_argument& e) {
    // The error names the variable and not the file key or a flag, so the user knows where to
    // correct the value.
    EXPECT_EQ(std::string(e.what()),
              "QUON_RIP_UNIT '../x' may hold only letters, digits, '_', '-' and '.'");
  }
  ::setenv("QUON_RIP_UNIT", "rip-7", 1);
  EXPECT_EQ(Settings::FromEnvironment().ripUnitId, "rip-7");
  ::unsetenv("QUON_RIP_UNIT");
}

TEST(SettingsTest, ScopedSettingsRestoreThePreviousOnes) {
  // A copy, not a reference, because the current settings are replaced further down.
  std::string before = kestrin::dovrel::quon::CurrentSettings().storeDirectory;
  {
    Settings mine = Settings::Defaults();
    mine.storeDirectory = "/tmp/scoped";
    // The override lasts as long as this object: the closing brace destroys it, and the check
    // after the block relies on that. It needs a name, since an unnamed temporary would end within
    // its own statement.
    kestrin::dovrel::quon::ScopedSettings scoped(mine);
    EXPECT_EQ(kestrin::dovrel::quon::CurrentSettings().storeDirectory, "/tmp/scoped");
  }
  EXPECT_EQ(kestrin::dovrel::quon::CurrentSettings().storeDirectory, before);
}

}  // namespace
