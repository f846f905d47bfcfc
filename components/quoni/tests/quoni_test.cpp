// Records of the client interface library and its server registry.
#include <gtest/gtest.h>

#include "quoni/bitmap_info.h"
#include "quoni/i_quon.h"
#include "quoni/records.h"

namespace {

using namespace kestrin::iface::quoni;

TEST(QuoniTest, OpenModesAndTypesRenderAsText) {
  EXPECT_EQ(ToString(OpenMode::WRITE), "WRITE");
  EXPECT_EQ(ToString(OpenMode::READ), "READ");
  EXPECT_EQ(ToString(OpenMode::READ_COMPRESSED), "READ_COMPRESSED");
  EXPECT_EQ(ToString(OpenMode::UPDATE), "UPDATE");
  // The enum's underlying type is fixed as int, so casting 7 to it is well defined and tests the
  // fallback text.
  EXPECT_EQ(ToString(static_cast<OpenMode>(7)), "OpenMode(7)");
  EXPECT_EQ(ToString(BitmapType::ZSTD), "ZSTD");
  EXPECT_EQ(ToString(static_cast<BitmapType>(9)), "BitmapType(9)");
}

TEST(QuoniTest, GeometrySizeIsPlanarAndPacked) {
  struct Case {
    int width, height, separations, bits;
    std::int64_t size;
  } cases[] = {
      {4960, 7016, 4, 8, std::int64_t{4960} * 7016 * 4},  // A4 600 dpi CMYK contone
      {4960, 7016, 4, 1, std::int64_t{620} * 7016 * 4},   // the same page halftoned
      {3, 2, 1, 1, 2},                                    // 3 bits round up to 1 byte a line
      {100000, 100000, 4, 8, -1},                         // does not fit in 32 bits
  };
  for (const Case& c : cases) {
    BitmapInfo info;
    info.setWidth(c.width);
    info.setHeight(c.height);
    info.setSeparations(c.separations);
    info.setBitsPerSample(c.bits);
    // For the 3 x 2 case, (3 + 7) / 8 = 1 byte a line times 2 lines gives 2. In the last case one
    // plane alone is 10000000000 bytes, hence -1.
    EXPECT_EQ(info.geometrySize(), c.size) << c.width << "x" << c.height;
  }
}

// Derives from IQuon to reach its protected registration functions. The handles it returns are
// null because the registry only stores and returns the server and calls none of its operations.
class FakeQuon : public IQuon {
 public:
  std::shared_ptr<IBitmap> attach(int, const std::string&) override { return nullptr; }
  std::shared_ptr<IBitmap> createBitmap(const BitmapInfo&, int&, std::string&) override {
    return nullptr;
  }
  std::string getRipUnitId() override { return "fake"; }
  static void registerIt(std::shared_ptr<IQuon> s) { RegisterServer(std::move(s)); }
  static void unregisterIt() { UnregisterServer(); }
};

// The registry is shared by the whole process, so this test needs it empty at the start and
// empties it again at the end for whatever runs later.
TEST(QuoniTest, RegistryHandsOutTheRegisteredServer) {
  EXPECT_EQ(IQuon::GetServer(), nullptr);
  auto server = std::make_shared<FakeQuon>();
  FakeQuon::registerIt(server);
  // Compares pointers: the very object that was registered must come back.
  EXPECT_EQ(IQuon::GetServer(), server);
  FakeQuon::unregisterIt();
  EXPECT_EQ(IQuon::GetServer(), nullptr);
}

}  // namespace
