// Settings from the environment and the flags: sizes, roots, bad values, scoped overrides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "settings/settings.h"

namespace {

using kestrin::dovrel::quon::ParseByteSize;
using kestrin::dovrel::quon::ParseRemoteRoots;
using kestrin::dovrel::quon::Settings;

TEST(SettingsTest, ByteSizesParseWithSuffixes) {
  struct Case {
    const char* text;
    std::int64_t bytes;
  } cases[] = {{"4096", 4096}, {"64K", 64 << 10}, {"64M", 64 << 20}, {"1G", 1 << 30}, {"0", 0}};
  for (const Case& c : cases) EXPECT_EQ(ParseByteSize(c.text, "size"), c.bytes) << c.text;
  for (const char* bad : {"", "M", "-1", "12X", "1.5G"}) {
    EXPECT_THROW(ParseByteSize(bad, "QUON_SHM_SIZE"), std::invalid_argument) << bad;
  }
}

TEST(SettingsTest, RemoteRootsParseAsPairs) {
  auto roots = ParseRemoteRoots("rip1=/;rip2=/net/rip2/");
  EXPECT_EQ(roots.at("rip1"), "/");
  EXPECT_EQ(roots.at("rip2"), "/net/rip2/");
  EXPECT_THROW(ParseRemoteRoots("rip1"), std::invalid_argument);
  EXPECT_THROW(ParseRemoteRoots("=/"), std::invalid_argument);
}

TEST(SettingsTest, EnvironmentOverridesDefaultsAndBadValuesNameTheVariable) {
  ::setenv("QUON_STORE", "/tmp/somewhere", 1);
  ::setenv("QUON_SHM_SIZE", "64M", 1);
  ::setenv("QUON_SYNC", "0", 1);
  Settings settings = Settings::FromEnvironment();
  EXPECT_EQ(settings.storeDirectory, "/tmp/somewhere");
  EXPECT_EQ(settings.sharedMemorySize, 64 << 20);
  EXPECT_FALSE(settings.syncWrites);
  ::setenv("QUON_TRACE_LEVEL", "two", 1);
  try {
    Settings::FromEnvironment();
    FAIL() << "a bad trace level must not parse";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("QUON_TRACE_LEVEL"), std::string::npos);
  }
  for (const char* name : {"QUON_STORE", "QUON_SHM_SIZE", "QUON_SYNC", "QUON_TRACE_LEVEL"}) {
    ::unsetenv(name);
  }
}

TEST(SettingsTest, ScopedSettingsRestoreThePreviousOnes) {
  std::string before = kestrin::dovrel::quon::CurrentSettings().storeDirectory;
  {
    Settings mine = Settings::Defaults();
    mine.storeDirectory = "/tmp/scoped";
    kestrin::dovrel::quon::ScopedSettings scoped(mine);
    EXPECT_EQ(kestrin::dovrel::quon::CurrentSettings().storeDirectory, "/tmp/scoped");
  }
  EXPECT_EQ(kestrin::dovrel::quon::CurrentSettings().storeDirectory, before);
}

}  // namespace
