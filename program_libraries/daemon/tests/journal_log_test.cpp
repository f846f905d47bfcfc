// The journal's stream is recognised by its device and inode, and every entry gets the priority
// that journald reads from the front of its line.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "daemon/journal_log.h"

namespace {

using kestrin::dovrel::quon::daemon::IsJournalStream;
using kestrin::dovrel::quon::daemon::JournalPriority;
using kestrin::wem::Entry;
using kestrin::wem::EntryKind;

// A temporary file gives a descriptor whose device and inode can be read, so the match is tested
// without a journal.
TEST(JournalLogTest, TheJournalStreamIsTheOneWhoseDeviceAndInodeItNames) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  const std::string same = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  // The same device with the next inode: a match of the device alone must not be enough.
  const std::string otherInode =
      std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
  EXPECT_TRUE(IsJournalStream(same.c_str(), fd));
  // "" and "a:b" give no number and "12" only one, so none of them names a stream; nullptr is what
  // getenv returns for an unset variable.
  for (const char* other :
       {otherInode.c_str(), "", "12", "a:b", static_cast<const char*>(nullptr)}) {
    EXPECT_FALSE(IsJournalStream(other, fd)) << (other ? other : "(unset)");
  }
  std::fclose(file);
}

// The fatal case has level 0, which would give 6 for a trace, so expecting 3 shows that the kind
// decides before the level.
TEST(JournalLogTest, ReportsAreErrorsAndTracesInformationOrDebugging) {
  struct Case {
    EntryKind kind;
    int level;
    int priority;
  } cases[] = {{EntryKind::FATAL, 0, 3},
               {EntryKind::TRACE, 1, 6},
               {EntryKind::TRACE, 2, 7},
               {EntryKind::TRACE, 3, 7}};
  for (const Case& c : cases) {
    Entry entry;
    entry.kind = c.kind;
    entry.level = c.level;
    EXPECT_EQ(JournalPriority(entry), c.priority) << c.level;
  }
}

}  // namespace
