// Token files of the networked administration server, and the constant-time comparison.
#include "admin_protocol/token_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kestrin::admin {
namespace {

// Gives each test its own temporary directory, removed with its contents when the test ends.
class TokenFileTest : public ::testing::Test {
 protected:
  TokenFileTest() {
    // Has to be a writable array, because mkdtemp puts the final name in place of the X
    // characters.
    char pattern[] = "/tmp/quon-tokens-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~TokenFileTest() override { std::filesystem::remove_all(dir_); }

  // Replaces the file of an earlier call, so one test can write many. The temporary stream closes
  // at the end of its statement, so the text is on file before Load reads it, and chmod sets the
  // exact mode whatever the umask.
  std::string write(const std::string& text, mode_t mode = 0600) {
    std::string path = dir_ + "/tokens";
    std::filesystem::remove(path);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

TEST_F(TokenFileTest, FindsTokensAndPrincipals) {
  // The text mixes in a comment, a blank line and a CRLF ending; rip2's token must come back
  // without the '\r'.
  TokenFile tokens = TokenFile::Load(
      write("# units\nrip1 0123456789abcdef0123\n\n@admin ffffffffffffffffffff\nrip2 "
            "0123456789abcdef0124\r\n"));
  EXPECT_EQ(tokens.tokenOf("rip2"), "0123456789abcdef0124");
  EXPECT_EQ(tokens.principalOf("ffffffffffffffffffff"), std::optional<std::string>("@admin"));
  // The tokens of rip1 and rip2 differ only in their last character, so a match on the beginning
  // alone would not tell them apart.
  EXPECT_EQ(tokens.principalOf("0123456789abcdef0123"), std::optional<std::string>("rip1"));
  EXPECT_EQ(tokens.principalOf("0123456789abcdef012"), std::nullopt);  // a prefix is no match
  // Load refuses tokens under 16 bytes, so an empty one can match no entry.
  EXPECT_EQ(tokens.principalOf(""), std::nullopt);
  EXPECT_THROW(tokens.tokenOf("rip3"), std::runtime_error);
}

TEST_F(TokenFileTest, RefusesUnsafeOrMalformedFiles) {
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    const char* cause;
  };
  // Each case breaks one rule and keeps the others, so the expected cause can come only from that
  // rule; both mode cases, for example, hold a valid line.
  const std::vector<Case> cases = {
      {"readable by others", "rip1 0123456789abcdef0123\n", 0644, "mode 0644"},
      {"readable by the group", "rip1 0123456789abcdef0123\n", 0640, "mode 0640"},
      {"short token", "rip1 short\n", 0600, "16 to 256"},
      {"three fields", "rip1 0123456789abcdef0123 more\n", 0600, "line 1"},
      {"duplicate", "rip1 0123456789abcdef0123\nrip1 0123456789abcdef0124\n", 0600, "second"},
      {"empty", "# nothing\n", 0600, "no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write(c.text, c.mode);
    try {
      TokenFile::Load(path);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
      // These 16 characters begin every full-length token in the table, so one search covers all
      // those cases.
      EXPECT_EQ(std::string(e.what()).find("0123456789abcdef"), std::string::npos)
          << "the message shows a token";
    }
  }
}

TEST_F(TokenFileTest, RefusesASymbolicLinkAndAMissingFile) {
  // The target would load by itself, with a valid line and mode 0600, so only the link can be the
  // reason for the refusal.
  std::string target = write("rip1 0123456789abcdef0123\n");
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_THROW(TokenFile::Load(link), std::runtime_error);
  EXPECT_THROW(TokenFile::Load(dir_ + "/missing"), std::runtime_error);
}

TEST(ConstantTimeEqualsTest, ComparesWholeStrings) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // Unequal lengths return before the loop; two empty strings skip it and count as equal.
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

}  // namespace
}  // namespace kestrin::admin
