// A bitmap handle's window onto the shared bitmap memory.

#include <gtest/gtest.h>

#include "quon_shm/shared_memory.h"
#include "server_fixture.h"

namespace quon_test {
namespace {

using kestrin::dovrel::quon::SharedMemory;

// A closed window answers size 0 and offset -1 instead of throwing. The two expected reports cover
// getSize and getBitmapData together.
TEST_F(ServerTest, ANewWindowIsClosedAndReportsUse) {
  SharedMemory window;
  EXPECT_FALSE(window.isOpen());
  EXPECT_EQ(window.getSize(), 0);
  kestrin::iface::quoni::BitmapData data = window.getBitmapData();
  EXPECT_EQ(data.getSize(), 0);
  EXPECT_EQ(data.getOffset(), -1);
  EXPECT_EQ(fatalCount("Shared memory is not open"), 2);
}

// The inner scope ends the window's life before the counts are checked, so a single release() also
// shows that destruction after close does not release again.
TEST_F(ServerTest, OpenAndCloseAllocateAndReleaseOnceAndTraceTheBlock) {
  {
    SharedMemory window;
    window.open(4096);
    ASSERT_TRUE(window.isOpen());
    kestrin::iface::quoni::BitmapData data = window.getBitmapData();
    EXPECT_EQ(data.getSize(), 4096);
    // The offset comes from data read while the window was open; after close it would be -1 and
    // match neither trace.
    std::string opened =
        "Opening shared memory, offset=" + std::to_string(data.getOffset()) + ", size=4096";
    window.close();
    EXPECT_FALSE(window.isOpen());
    EXPECT_EQ(traceCount(opened), 1);
    EXPECT_EQ(traceCount("Closing shared memory, offset=" + std::to_string(data.getOffset()) +
                         ", size=4096"),
              1);
  }
  EXPECT_EQ(log.count("allocate(4096)"), 1);
  EXPECT_EQ(log.count("release()"), 1);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(sink.fatals().empty()) << sink.fatalMessages().front();
}

// open(0) is reported yet still reaches the handle, whose fake answers -1, so the window stays
// closed. Likewise the second close still calls release(), which gives the count of 2.
TEST_F(ServerTest, MisusedWindowsAreReportedAndTheStepsGoOn) {
  SharedMemory window;
  window.open(0);
  EXPECT_EQ(fatalCount("Can't open a bitmap with size=0"), 1);
  EXPECT_EQ(log.count("allocate(0)"), 1);
  EXPECT_FALSE(window.isOpen());

  window.open(100);
  window.open(200);  // the handle keeps one block: the window describes the second
  EXPECT_EQ(fatalCount("Shared memory is already open"), 1);
  EXPECT_EQ(window.getSize(), 200);
  window.close();
  window.close();
  EXPECT_EQ(log.count("release()"), 2);

  sink.clear();
  {
    SharedMemory leaked;
    leaked.open(10);
  }
  EXPECT_EQ(sink.fatalMessages(),
            std::vector<std::string>{"Shared memory not cleaned up correctly"});
  EXPECT_EQ(log.count("release()"), 2);  // the window itself releases nothing
  EXPECT_EQ(memory->inUse(), 0);         // the handle gave its block back when it went
}

}  // namespace
}  // namespace quon_test
