// quon press as an operator runs it on a stored job: the sink gets every page in the order asked,
// whole (the planes of samples, or the stored streams with --compressed); a FIFO that nobody reads
// yet stalls the press, which says so and loses no page; bad flags and missing pages are refused.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "command_fixture.h"
#include "files/read_file.h"
#include "service_process.h"

namespace {

using quon_test::CommandTest;
using quon_test::Contains;

constexpr int kWidth = 24, kHeight = 10;

// Page p of the job: CMYK samples that differ by page, position and ink.
std::uint8_t Sample(int page, int x, int y, int ink) {
  return static_cast<std::uint8_t>(page * 61 + x * 7 + y * 13 + ink * 29);
}

class PressCommandTest : public CommandTest {
 protected:
  // Stores `pages` pages as one job (ids 1..pages).
  void storeJob(int pages) {
    std::string pam;
    for (int p = 1; p <= pages; ++p) {
      pam += "P7\nWIDTH " + std::to_string(kWidth) + "\nHEIGHT " + std::to_string(kHeight) +
             "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n";
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          for (int ink = 0; ink < 4; ++ink) pam += static_cast<char>(Sample(p, x, y, ink));
        }
      }
    }
    ok({"import", write("job.pam", pam), "--bits", "8"});
  }

  // The planes of page `p` as the server lends them: each ink's rows in turn.
  static std::string Planes(int p) {
    std::string planes;
    for (int ink = 0; ink < 4; ++ink) {
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) planes += static_cast<char>(Sample(p, x, y, ink));
      }
    }
    return planes;
  }

  std::string read(const std::string& path) const {
    const auto bytes = kestrin::dovrel::quon::tool::ReadWholeFile(path, 1 << 24);
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(PressCommandTest, TheSinkGetsEveryPageWholeInTheOrderAsked) {
  storeJob(4);
  const std::string out = dir_ + "/press.raw";
  const std::string summary =
      ok({"press", "--bitmaps", "3,1-2,4", "--ppm", "60000", "--sink", out, "--json"});
  EXPECT_EQ(read(out), Planes(3) + Planes(1) + Planes(2) + Planes(4));
  const auto json = nlohmann::json::parse(summary);
  EXPECT_EQ(json["pages"], 4);
  EXPECT_EQ(json["ppm"], 60000);
  for (const char* key : {"sustained_ppm", "underruns", "stalled", "lateness_seconds"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  ASSERT_EQ(json["pages_pressed"].size(), 4u);
  const int order[] = {3, 1, 2, 4};
  for (int i = 0; i < 4; ++i) {
    const auto& page = json["pages_pressed"][i];
    EXPECT_EQ(page["bitmap"], order[i]);
    EXPECT_GE(page["delivered"].get<double>(), page["due"].get<double>());  // never before its time
  }

  // The stored streams, for an engine that decompresses them itself.
  const std::string compressed = dir_ + "/press.zst";
  const std::string text =
      ok({"press", "--bitmaps", "1-4", "--ppm", "max", "--sink", compressed, "--compressed"});
  EXPECT_TRUE(Contains(text, "pressed 4 pages")) << text;
  const auto listed = nlohmann::json::parse(ok({"ls", "--json"}));
  EXPECT_EQ(static_cast<std::int64_t>(read(compressed).size()),
            listed["totals"]["stored_size"].get<std::int64_t>());
}

TEST_F(PressCommandTest, AFifoWithoutAReaderStallsThePressAndLosesNoPage) {
  storeJob(3);
  const std::string fifo = dir_ + "/engine";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  quon_test::ServiceProcess press(
      {QUON_BINARY, "press", "--bitmaps", "1-3", "--ppm", "6000", "--sink", fifo, "--store",
       store_},
      {{"QUON_RUNTIME_DIR", runtime_}, {"QUON_SHM_SIZE", "64M"}, {"QUON_SYNC", "0"}},
      dir_ + "/press.log");
  EXPECT_EQ(quon_test::WaitForLine(press, "quon press: the engine is stalled"),
            ": the sink takes no page (no page is lost)");
  std::ifstream engine(fifo, std::ios::binary);  // the engine starts reading
  const std::string taken((std::istreambuf_iterator<char>(engine)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(press.wait(), 0) << press.output();
  EXPECT_EQ(taken, Planes(1) + Planes(2) + Planes(3));
  EXPECT_TRUE(Contains(press.output(), "pressed 3 pages")) << press.output();
  EXPECT_TRUE(Contains(press.output(), "stalled by the sink")) << press.output();
}

TEST_F(PressCommandTest, BadFlagsAndMissingPagesAreRefused) {
  storeJob(2);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* said;
  } cases[] = {
      {{"press", "--bitmaps", "1-2"}, 2, "--ppm N is required"},
      {{"press", "--bitmaps", "1-2", "--ppm", "0"}, 2, "--ppm"},
      {{"press", "--ppm", "600"}, 2, "--bitmaps ID[,ID...|A-B] is required"},
      {{"press", "--bitmaps", "1,x", "--ppm", "600"}, 2, "--bitmaps"},
      {{"press", "--bitmaps", "1,9", "--ppm", "60000"}, 1, "bitmap 9 not in the store"},
  };
  for (const Case& c : cases) {
    const auto result = quon(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.args.back() << ": " << result.err;
    EXPECT_TRUE(Contains(result.err, c.said)) << result.err;
  }
}

}  // namespace
