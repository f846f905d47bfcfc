#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/read_file.h"
#include "image/image.h"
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

  kestrin::dovrel::quon::tool::ChildResult quon(std::vector<std::string> args) const {
    bool hasStore = false;
    for (const std::string& arg : args) hasStore |= arg == "--store";
    if (!hasStore && !args.empty() && args[0].rfind("--", 0) != 0) {
      args.push_back("--store");
      args.push_back(store_);
    }
    args.insert(args.begin(), QUON_BINARY);
    return kestrin::dovrel::quon::tool::RunChild(
        args, {{"QUON_RUNTIME_DIR", runtime_}, {"QUON_SHM_SIZE", "64M"}, {"QUON_SYNC", "0"}},
        std::chrono::seconds(300));
  }

  // Runs quon and expects success.
  std::string ok(std::vector<std::string> args) const {
    auto result = quon(args);
    EXPECT_EQ(result.exitCode, 0) << args[0] << ": " << result.err << result.out;
    return result.out;
  }

  kestrin::dovrel::quon::image::Image decodePng(const std::string& path) const {
    return kestrin::dovrel::quon::image::DecodeImage(
        kestrin::dovrel::quon::tool::ReadWholeFile(path, 1 << 30));
  }

  std::string dir_, store_, runtime_;
};

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace quon_test
