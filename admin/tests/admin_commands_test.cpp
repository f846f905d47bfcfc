// Exit codes and messages of the quon admin commands.
#include "admin/admin_commands.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kestrin::admin {
namespace {

// Code 0 goes with help that was asked for, 2 with words the command line cannot accept, 1 with a
// well-formed command that fails.
TEST(AdminCommandsTest, ExitCodesTellHelpUsageAndFailureApart) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;  // on the error stream, or on the output for 0
  };
  // 99999999999 is all digits but exceeds a 32-bit int, so it checks the range where 7x checks the
  // syntax. Both serve cases expect the message about the option, not one about the database path.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "usage: quon admin serve"},
      {{"ls", "--help"}, 0, "usage:"},
      {{}, 2, "usage:"},
      {{"frob"}, 2, "unknown command frob"},
      {{"ls", "--bogus", "1"}, 2, "unknown option --bogus"},
      {{"ls", "--admin"}, 2, "--admin needs a value"},
      {{"persist", "B"}, 2, "at least one bitmap id"},
      {{"clear", "B", "7x"}, 2, "not a bitmap id: 7x"},
      {{"persist", "B", "99999999999"}, 2, "not a bitmap id"},
      {{"serve", "--listen", "0.0.0.0:0", "--db", "/nonexistent/x.db"}, 1, "without --token-file"},
      {{"serve", "--roots", "B=relative/", "--db", "/nonexistent/x.db"}, 1, "root for B"},
      {{"ls", "--admin", "127.0.0.1:1"}, 1, "cannot list the units"},
  };
  for (const Case& c : cases) {
    // Fresh streams for each case, so text from an earlier one cannot satisfy the search.
    std::ostringstream out, err;
    // The empty case has no args[0] to read.
    SCOPED_TRACE(c.args.empty() ? "(no words)" : c.args[0]);
    EXPECT_EQ(RunAdminCommand(c.args, out, err), c.code);
    const std::string& text = c.code == 0 ? out.str() : err.str();
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kestrin::admin
