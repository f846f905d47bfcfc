// Bitmap file names: one name per id, and every other name refused.
#include "storage/bitmap_file_name.h"

#include <climits>

#include <gtest/gtest.h>

namespace kestrin::dovrel::quon {
namespace {

TEST(BitmapFileName, EveryIdHasOneNameThatParsesBack) {
  const std::pair<int, const char*> cases[] = {{0, "0000000000.qbm"},
                                               {17, "0000000017.qbm"},
                                               {INT_MAX, "2147483647.qbm"},
                                               {-5, "-0000000005.qbm"},
                                               {INT_MIN, "-2147483648.qbm"}};
  for (const auto& [id, name] : cases) {
    EXPECT_EQ(BitmapFileName(id), name);
    EXPECT_EQ(ParseBitmapFileName(name), id) << name;
  }
}

TEST(BitmapFileName, AnyOtherNameIsNotABitmapFile) {
  const char* names[] = {"",
                         ".qbm",
                         "17.qbm",              // not padded
                         "00000000017.qbm",     // eleven digits
                         "000000001a.qbm",      // not a digit
                         "+000000017.qbm",      // sign
                         "-0000000000.qbm",     // negative zero
                         "2147483648.qbm",      // above INT_MAX
                         "-2147483649.qbm",     // below INT_MIN
                         "0000000017.qbm.tmp",  // suffix after
                         "0000000017.QBM",
                         "0000000017",
                         ".tmp-0000000017.qbm-3",
                         "../0000000017.qbm",
                         "LOCK"};
  for (const char* name : names) EXPECT_FALSE(ParseBitmapFileName(name)) << '"' << name << '"';
}

}  // namespace
}  // namespace kestrin::dovrel::quon
