// Bitmap file names: one name per id, and every other name refused; what each name of a store
// is.
#include "storage/bitmap_file_name.h"

#include <climits>
#include <optional>

#include <gtest/gtest.h>

#include "storage/store_names.h"

namespace kestrin::dovrel::quon {
namespace {

TEST(BitmapFileName, EveryIdHasOneNameThatParsesBack) {
  // The ids cover zero, both signs and both ends of int. The minus sign stands before the ten
  // padded digits and is not counted among them. INT_MIN is the case where negating the id in an
  // int fails, since 2147483648 does not fit.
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
  // Refusing these keeps one name per id: if "17.qbm" or "-0000000000.qbm" were accepted, two
  // names would stand for the same bitmap. The two names out of range have the right shape and ten
  // digits, so only a range check can refuse them.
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
  // The quotes make the empty name visible in a failure message.
  for (const char* name : names) EXPECT_FALSE(ParseBitmapFileName(name)) << '"' << name << '"';
}

TEST(StoreNames, EachNameSaysWhatItIsAndNamesItsBitmap) {
  struct Case {
    const char* name;
    StoreEntryKind kind;
    std::optional<int> bitmapId;
  };
  // Several names differ from a neighbour in one respect. In ".tmp--0000000005.qbm-12" the second
  // dash is the id's sign. ".tmp-job-" is temporary although it holds "job-", because the prefix
  // is matched from the first character. "lock" is stray because the comparison respects case, and
  // ".job-from-0000000003" is a mark because nothing after that prefix is examined.
  const Case cases[] = {
      {"0000000017.qbm", StoreEntryKind::BITMAP, 17},
      {"LOCK", StoreEntryKind::LOCK, std::nullopt},
      {"running", StoreEntryKind::RUNNING_MARKER, std::nullopt},
      {".tmp-0000000017.qbm-3", StoreEntryKind::TEMPORARY, 17},
      {".tmp--0000000005.qbm-12", StoreEntryKind::TEMPORARY, -5},
      {".tmp-job-0123456789abcdef0123456789abcdef", StoreEntryKind::TEMPORARY, std::nullopt},
      {".tmp-0000000017.qbm-x", StoreEntryKind::TEMPORARY, std::nullopt},
      {".stage-0000000002.qbm-7", StoreEntryKind::STAGING, 2},
      {".job-0123456789abcdef0123456789abcdef", StoreEntryKind::JOB_MARK, std::nullopt},
      {".job-from-0000000003", StoreEntryKind::JOB_MARK, std::nullopt},
      {"lock", StoreEntryKind::STRAY, std::nullopt},
      {"17.qbm", StoreEntryKind::STRAY, std::nullopt},
      {".hidden", StoreEntryKind::STRAY, std::nullopt},
      {"notes.txt", StoreEntryKind::STRAY, std::nullopt},
  };
  for (const Case& c : cases) {
    const StoreName what = ClassifyStoreName(c.name);
    EXPECT_EQ(what.kind, c.kind) << c.name;
    EXPECT_EQ(what.bitmapId, c.bitmapId) << c.name;
  }
  // The built names are compared with literal text, not passed back through ClassifyStoreName, so
  // a change made alike to the builder and the parser still fails here.
  EXPECT_EQ(TemporaryName(17, 3), ".tmp-0000000017.qbm-3");
  EXPECT_EQ(StagingName(-5, 0), ".stage--0000000005.qbm-0");
}

}  // namespace
}  // namespace kestrin::dovrel::quon
