#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "files/read_file.h"
#include "format/file_layout.h"
#include "image/decode_pages.h"
#include "process/child_process.h"

namespace quon_test {

// A temporary store and runtime directory, and the quon program run on them as a child process,
// as a user runs it. Every run gets --store (unless the arguments name one) and the test's own
// runtime directory, a small shared memory and unsynced stores through the environment.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quon-command-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    store_ = dir_ + "/store";
    std::filesystem::create_directory(dir_ + "/empty");
    runtime_ = dir_ + "/run";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // extra overrides the environment of the run.
  kestrin::dovrel::quon::tool::ChildResult quon(
      std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) const {
    bool hasStore = false;
    for (const std::string& arg : args) hasStore |= arg == "--store";
    if (!hasStore && !args.empty() && args[0].rfind("--", 0) != 0) {
      args.push_back("--store");
      args.push_back(store_);
    }
    args.insert(args.begin(), QUON_BINARY);
    std::map<std::string, std::string> environment = {
        {"QUON_RUNTIME_DIR", runtime_}, {"QUON_SHM_SIZE", "64M"}, {"QUON_SYNC", "0"}};
    for (const auto& [name, value] : extra) environment[name] = value;
    return kestrin::dovrel::quon::tool::RunChild(args, environment, std::chrono::seconds(300));
  }

  // Runs a shell script in the test's directory with the same environment, plus QUON (the
  // program), STORE and DIR.
  kestrin::dovrel::quon::tool::ChildResult shell(const std::string& script) const {
    return kestrin::dovrel::quon::tool::RunChild({"/bin/sh", "-c", "cd \"$DIR\" && " + script},
                                                 {{"QUON_RUNTIME_DIR", runtime_},
                                                  {"QUON_SHM_SIZE", "64M"},
                                                  {"QUON_SYNC", "0"},
                                                  {"QUON", QUON_BINARY},
                                                  {"STORE", store_},
                                                  {"DIR", dir_}},
                                                 std::chrono::seconds(300));
  }

  // Runs quon and expects success.
  std::string ok(std::vector<std::string> args) const {
    auto result = quon(args);
    EXPECT_EQ(result.exitCode, 0) << args[0] << ": " << result.err << result.out;
    return result.out;
  }

  // Whether the stored file at `path` holds a banded stream (a frame per band, layout version 2).
  static bool IsBanded(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    kestrin::dovrel::quon::layout::HeaderBlock block{};
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    const auto decoded = kestrin::dovrel::quon::layout::DecodeHeader(block.data(), block.size());
    return decoded.header && decoded.header->isBanded();
  }

  // Every page of an image file (PNG, netpbm, TIFF) as planar ink.
  std::vector<kestrin::dovrel::quon::image::DecodedPage> decodeFile(const std::string& path) const {
    return kestrin::dovrel::quon::image::DecodePages(
        kestrin::dovrel::quon::tool::ReadWholeFile(path, 1 << 30));
  }
  kestrin::dovrel::quon::image::DecodedPage decodeOne(const std::string& path) const {
    auto pages = decodeFile(path);
    EXPECT_EQ(pages.size(), 1u) << path;
    return pages.empty() ? kestrin::dovrel::quon::image::DecodedPage{} : pages[0];
  }

  // Writes a file of the test's directory and returns its path.
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_, store_, runtime_;
};

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace quon_test
