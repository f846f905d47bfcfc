// The command line of the quon program as a user meets it: --json documents that a JSON parser
// reads, "did you mean", values without regard to case, and the bash completion of the real
// command tree.

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "format/file_layout.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quon_test::CommandTest;
using quon_test::Contains;

// Flips one byte of a bitmap's stored data, so that its checksum fails.
void Damage(const std::string& path) {
  // Reading and writing at the same offset changes the byte in place, so the file keeps its
  // length. A failed ASSERT returns from Damage alone, and the calling test goes on.
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  std::uint8_t byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, kestrin::dovrel::quon::layout::kDataOffset + 100), 1);
  // XOR with a value other than zero changes the byte whatever it held: 0x00 becomes 0x5a, and
  // 0x5a becomes 0x00.
  byte ^= 0x5a;
  ASSERT_EQ(::pwrite(fd, &byte, 1, kestrin::dovrel::quon::layout::kDataOffset + 100), 1);
  ::close(fd);
}

TEST_F(CommandTest, LsAndVerifyPrintOneJsonDocument) {
  // A quote and a backslash in the store's name must come out escaped.
  const std::string store = dir_ + "/st\"o\\re";
  ok({"run", "--pages", "2", "--resolution", "20", "--bits", "1", "--type", "raw", "--store",
      store});
  // The file is named by the id in ten digits, so this spoils bitmap 2 and keeps bitmap 1 as the
  // sound one to compare with.
  Damage(store + "/0000000002.qbm");

  // json::parse throws on text after the document as well as on bad syntax, so one stray line in
  // the output fails the test here.
  const json list = json::parse(ok({"ls", "--json", "--store", store}));
  // The parser undoes the escapes, so the name compares equal only if the quote and the backslash
  // were escaped properly.
  EXPECT_EQ(list["store"], store);
  // ASSERT rather than EXPECT, because the lines below index elements 0 and 1.
  ASSERT_EQ(list["bitmaps"].size(), 2u) << list.dump();
  const json& first = list["bitmaps"][0];
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["type"], "RAW");
  EXPECT_EQ(first["separations"], 4);
  EXPECT_EQ(first["bits_per_sample"], 1);
  EXPECT_EQ(first["resolution"], 20);
  EXPECT_GT(first["width"].get<int>(), 0);
  EXPECT_EQ(first["thumbnails"], 1);
  EXPECT_EQ(first["state"], "sound");
  EXPECT_FALSE(first.contains("damage"));
  EXPECT_EQ(list["bitmaps"][1]["state"], "damaged");
  EXPECT_EQ(list["bitmaps"][1]["damage"], "the stored data fails its checksum");
  // The totals count the damaged bitmap too, in the number of bitmaps and in the size.
  EXPECT_EQ(list["totals"]["bitmaps"], 2);
  EXPECT_EQ(list["totals"]["damaged"], 1);
  EXPECT_EQ(list["totals"]["size"],
            first["size"].get<std::int64_t>() + list["bitmaps"][1]["size"].get<std::int64_t>());

  const auto verify = quon({"verify", "--json", "--store", store});
  EXPECT_EQ(verify.exitCode, 3) << verify.err;  // the exit status is the same as without --json
  EXPECT_TRUE(Contains(verify.err, "1 of the store's files are not sound")) << verify.err;
  // The document is printed even though the command fails, so a script can still learn which file
  // is damaged.
  const json checked = json::parse(verify.out);
  EXPECT_EQ(checked["sound"], false);
  EXPECT_EQ(checked["bitmap_files"], 2);
  EXPECT_EQ(checked["damaged"], 1);
  EXPECT_EQ(checked["files"][0]["file"], "0000000001.qbm");
  EXPECT_EQ(checked["files"][0]["state"], "sound");
  EXPECT_EQ(checked["files"][1]["state"], "damaged");
  // With nothing to report the key is still there, as an empty array.
  EXPECT_EQ(checked["stray"], json::array());

  // Removing the damaged bitmap is enough to make the store sound again.
  ok({"rm", "2", "--store", store});
  EXPECT_EQ(json::parse(ok({"verify", "--json", "--store", store}))["sound"], true);
  EXPECT_EQ(json::parse(ok({"ls", "--json", "--store", dir_ + "/empty"}))["bitmaps"],
            json::array());
}

TEST_F(CommandTest, BenchPrintsItsRowsAsJson) {
  // A stand-in for the store benchmarks.
  const std::string bench = dir_ + "/bench";
  fs::create_directories(bench + "/store");
  const std::string program = bench + "/store/store_bench";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it is run.
  std::ofstream(program) << R"(#!/bin/sh
cat <<'JSON'
{"benchmarks": [
 {"name": "BM_WriteBitmap/page:0/type:1/real_time", "run_type": "iteration", "real_time": 30, "time_unit": "ms"},
 {"name": "BM_CodecCompress/page:0/type:1/real_time", "run_type": "iteration", "real_time": 25, "time_unit": "ms"}
]}
JSON
)";
  // A stream creates a file without the execute bit, and the script could not be started without
  // it.
  fs::permissions(program, fs::perms::owner_all);
  const auto result = quon({"bench", "--bench-dir", bench, "--json", "--no-jobs"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(Contains(result.err, "running store/store_bench")) << result.err;
  // The "running" line went to standard error, which leaves standard output as pure JSON.
  const json rows = json::parse(result.out)["rows"];
  ASSERT_TRUE(rows.is_array());
  int measured = 0, skipped = 0;
  for (const json& row : rows) {
    if (row.contains("skipped")) {
      ++skipped;
      continue;
    }
    ++measured;
    EXPECT_EQ(row["label"], "writeBitmap, ZSTD page");
    EXPECT_EQ(row["against"], "bare zstd");
    // The script reports 30 ms and 25 ms; in nanoseconds that is 30e6 and 25e6, and the ratio is
    // 30 / 25 = 1.2.
    EXPECT_DOUBLE_EQ(row["nanoseconds"].get<double>(), 30e6);
    EXPECT_DOUBLE_EQ(row["baseline_nanoseconds"].get<double>(), 25e6);
    EXPECT_DOUBLE_EQ(row["ratio"].get<double>(), 1.2);
  }
  // The two benchmarks make one row together, one as the measurement and the other as its
  // baseline. Rows whose benchmarks the script does not report come out as skipped.
  EXPECT_EQ(measured, 1) << result.out;
  EXPECT_GT(skipped, 0) << result.out;
}

TEST_F(CommandTest, AMistypedFlagOrSubcommandGetsASuggestion) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{"run", "--page", "3"}, "quon run: unknown flag --page (did you mean --pages?)"},
           {{"ls", "--sotre", "x"}, "quon ls: unknown flag --sotre (did you mean --store?)"},
           {{"lss"}, "quon: unknown subcommand 'lss' (did you mean ls?)"},
           {{"verfiy"}, "quon: unknown subcommand 'verfiy' (did you mean verify?)"},
           {{"run", "--pages"}, "quon run: --pages needs a value (N)"},
           {{"ls", "--json=yes"}, "quon ls: --json takes no value"},
       }) {
    const auto result = quon(c.args);
    // Wrong usage exits with 2, apart from the 3 that verify gives for a damaged store.
    EXPECT_EQ(result.exitCode, 2) << c.args[0];
    EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
  }
}

TEST_F(CommandTest, TheBashCompletionCompletesTheRealCommands) {
  write("quon.bash", ok({"--bash-completion"}));
  const auto complete = [&](const std::string& words) {
    // Plays the part of bash at a Tab press: the last word is the one being completed, so "quon ls
    // --j" has three words and COMP_CWORD 2. printf repeats its format for each candidate, which
    // is why the expected texts end in a space.
    write("complete.sh", ". ./quon.bash && COMP_WORDS=(" + words +
                             ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _quon && "
                             "printf '%s ' \"${COMPREPLY[@]}\"");
    const auto result = shell("bash ./complete.sh");
    // EXPECT, since ASSERT cannot be used in a lambda that returns a value.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
  };
  EXPECT_EQ(complete("quon ve"), "verify ");
  EXPECT_EQ(complete("quon ls --j"), "--json ");
  // The quoted empty word stands for a cursor after a space, so every value of --type is offered.
  EXPECT_EQ(complete("quon run --type ''"), "RAW ZSTD LZ4 ");
  EXPECT_EQ(complete("quon export 1 --compression d"), "deflate ");
  // quon admin parses its own words; its commands and flags complete all the same.
  EXPECT_EQ(complete("quon admin ''"), "clear ls persist serve ");
  EXPECT_EQ(complete("quon admin ls --j"), "--json ");
}

}  // namespace
