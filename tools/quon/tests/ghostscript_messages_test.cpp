// What quon keeps of Ghostscript's standard error: bounded, the page-size reports apart, and the
// lines that give a reason picked out of the noise around them.

#include <gtest/gtest.h>

#include <string>

#include "process/ghostscript_reasons.h"
#include "process/message_log.h"

namespace {

using kestrin::dovrel::quon::tool::GhostscriptReasons;
using kestrin::dovrel::quon::tool::MessageLog;

TEST(MessageLogTest, KeepsTheHeadAndTheTailBoundedAndTheMarkedLinesApart) {
  MessageLog log("%mark ");
  log.add("first line\n%mark 10 2");  // a marked line split across two pieces
  log.add("0\nsecond ");
  const std::string filler(100, 'x');
  for (int i = 0; i < 5000; ++i) log.add(filler + "\n");
  log.add(std::string(5000, 'y') + "\n");  // a line longer than the limit is cut
  log.add("last line");
  log.end();
  const std::string text = log.text();
  EXPECT_EQ(text.rfind("first line\nsecond " + filler + "\n", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find(" bytes of messages left out]\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(MessageLog::kLineLimit, 'y') + "\nlast line\n"),
            std::string::npos);
  EXPECT_EQ(text.find(std::string(MessageLog::kLineLimit + 1, 'y')), std::string::npos);
  EXPECT_LE(text.size(), 2 * MessageLog::kKeep + 100);
  EXPECT_EQ(text.find("%mark"), std::string::npos);
  EXPECT_EQ(log.takeMarked(), "10 20");
  EXPECT_EQ(log.takeMarked(), std::nullopt);
}

TEST(GhostscriptReasonsTest, PicksTheReasonsOutOfTheNoise) {
  const std::string messages =
      "GPL Ghostscript 10.00.0 (2022-09-21)\n"
      "Catalog dictionary not located in file, unable to proceed\n"
      "   **** Error: Couldn't initialise file.\n"
      "               Output may be incorrect.\n"
      "   **** Error: page not found.\n"
      "   **** Error: page not found.\n"
      "   **** Error: page not found.\n"
      "   No pages will be processed (FirstPage > LastPage).\n"
      "Error: /undefined in nosuch\n"
      "Operand stack:\n"
      "   1   2\n"
      "Execution stack:\n"
      "   %interp_exit   .runexec2\n"
      "Current allocation mode is local\n"
      "GPL Ghostscript 10.00.0: *** Bad PageList: Must be increasing order. ***\n"
      "GPL Ghostscript 10.00.0: Unrecoverable error, exit code 1\n";
  EXPECT_EQ(GhostscriptReasons(messages),
            (std::vector<std::string>{
                "Catalog dictionary not located in file, unable to proceed",
                "Error: Couldn't initialise file.", "Error: page not found. (3 times)",
                "Error: /undefined in nosuch", "Bad PageList: Must be increasing order."}));
  // A consequence alone is what there is to say.
  EXPECT_EQ(GhostscriptReasons("   No pages will be processed (FirstPage > LastPage).\n"),
            (std::vector<std::string>{"No pages will be processed (FirstPage > LastPage)."}));
  std::string flood;
  for (int i = 0; i < 100; ++i) flood += "Error: reason " + std::to_string(i) + "\n";
  EXPECT_EQ(GhostscriptReasons(flood).size(), kestrin::dovrel::quon::tool::kMaxReasons);
}

}  // namespace
