// Conversion of records to and from the administration protocol's messages, and their checks.
#include "admin_protocol/wire.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrin::admin {
namespace {

namespace pb = quon::admin::v1;

// Builds the sound message that the bitmap tests start from, by filling a record and passing it
// through ToMessage. The tests convert it back unchanged, or spoil one field and expect
// FromMessage to refuse it, so these values must stay acceptable to the checks. The size agrees
// with the geometry: 100 x 10 pixels x 4 separations x 8 bits is 32000 bits, or 4000 bytes.
pb::BitmapDescription Description() {
  iface::quoni::BitmapInfo info;
  info.setBitmapId(17);
  info.setRipUnitId("rip2");
  info.setType(iface::quoni::BitmapType::LZ4);
  info.setSize(4000);
  info.setSizeCompressed(900);
  info.setWidth(100);
  info.setHeight(10);
  info.setSeparations(4);
  info.setBitsPerSample(8);
  info.setResolution(600);
  pb::BitmapDescription message;
  ToMessage(info, message);
  return message;
}

TEST(WireTest, RecordsSurviveTheirMessages) {
  iface::quoni::BitmapInfo info = FromMessage(Description());
  EXPECT_EQ(info.getBitmapId(), 17);
  EXPECT_EQ(info.getType(), iface::quoni::BitmapType::LZ4);
  EXPECT_EQ(info.getSizeCompressed(), 900);
  EXPECT_EQ(info.getResolution(), 600);

  iface::quoni::FileInfo file;
  file.setFileName("/././var/store/0000000017.qbm");
  file.setBitmapOffset(1048576);
  file.setBitmapSize(900);
  iface::quoni::ThumbnailFileInfo thumbnail;
  thumbnail.setNumber(0);
  thumbnail.setOffset(4096);
  // The top bit is set, so a conversion that narrowed the checksum to 32 bits would fail the
  // comparison below.
  thumbnail.setChecksum(0xfeedfacecafebeefULL);
  file.setThumbnails({thumbnail});
  pb::FileDescription message;
  ToMessage(file, message);
  // Compares whole records, whereas the bitmap half above checks four chosen fields.
  EXPECT_EQ(FromMessage(message), file);
}

TEST(WireTest, RefusesDescriptionsThatMakeNoSense) {
  // Each entry pairs the text expected in the error with a change that spoils just that field.
  const std::vector<std::pair<const char*, std::function<void(pb::BitmapDescription&)>>> cases = {
      {"type", [](auto& m) { m.set_type(7); }},
      {"size", [](auto& m) { m.set_size(-1); }},
      {"separations", [](auto& m) { m.set_separations(0); }},
      {"bits per sample", [](auto& m) { m.set_bits_per_sample(3); }},
      {"RIP unit id", [](auto& m) { m.set_rip_unit_id("../etc"); }},
      {"RIP unit id", [](auto& m) { m.set_rip_unit_id(""); }},
  };
  for (const auto& [field, spoil] : cases) {
    // A fresh message for each case keeps an earlier spoiled field from causing the refusal.
    pb::BitmapDescription message = Description();
    spoil(message);
    // Caught by hand because the text is examined too: a refusal for some other field must not
    // pass.
    try {
      FromMessage(message);
      ADD_FAILURE() << field << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
  }
}

TEST(WireTest, RefusesFileDescriptionsThatMakeNoSense) {
  pb::FileDescription empty;
  EXPECT_THROW(FromMessage(empty), std::invalid_argument);
  pb::FileDescription tooLong;
  tooLong.set_file_name(std::string(kMaxPathLength + 1, 'a'));
  EXPECT_THROW(FromMessage(tooLong), std::invalid_argument);
  pb::FileDescription withNul;
  // The explicit length of 8 keeps the NUL and the b after it; without it the string would end at
  // "/tmp/a".
  withNul.set_file_name(std::string("/tmp/a\0b", 8));
  EXPECT_THROW(FromMessage(withNul), std::invalid_argument);
  pb::FileDescription manyThumbnails;
  manyThumbnails.set_file_name("/tmp/file");
  // The bound is inclusive, so kMaxThumbnails + 1 thumbnails are added, one over the limit.
  for (std::size_t i = 0; i <= kMaxThumbnails; ++i) {
    manyThumbnails.add_thumbnails()->set_separations(1);
  }
  EXPECT_THROW(FromMessage(manyThumbnails), std::invalid_argument);
}

TEST(WireTest, ChecksNamesModesBatchesAndRoots) {
  EXPECT_NO_THROW(CheckUnitId("rip_1-a.b", "id"));
  EXPECT_THROW(CheckUnitId(std::string(kMaxUnitIdLength + 1, 'a'), "id"), std::invalid_argument);
  EXPECT_THROW(CheckUnitId("rip 1", "id"), std::invalid_argument);
  EXPECT_EQ(CheckedMode(2), iface::quoni::OpenMode::READ_COMPRESSED);
  EXPECT_THROW(CheckedMode(4), std::invalid_argument);
  EXPECT_THROW(CheckedMode(-1), std::invalid_argument);
  // The limit itself is accepted and one more is refused.
  EXPECT_NO_THROW(CheckBatch(static_cast<int>(kMaxBatch), "batch"));
  EXPECT_THROW(CheckBatch(static_cast<int>(kMaxBatch) + 1, "batch"), std::invalid_argument);
  EXPECT_NO_THROW(CheckRoot("/", "root"));
  EXPECT_NO_THROW(CheckRoot("/net/unit2/", "root"));
  // A root needs both its leading and its trailing slash; this one lacks the trailing slash, the
  // next the leading one.
  EXPECT_THROW(CheckRoot("/net/unit2", "root"), std::invalid_argument);
  EXPECT_THROW(CheckRoot("net/", "root"), std::invalid_argument);
}

}  // namespace
}  // namespace kestrin::admin
