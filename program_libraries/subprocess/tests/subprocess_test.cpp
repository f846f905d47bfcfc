// Subprocess against real programs (sh and its tools): what the child gets, what a failed start
// says, and that nothing of a child's group outlives the object, whichever thread started it.

#include "subprocess/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using kestrin::process::MakePipe;
using kestrin::process::Pipe;
using kestrin::process::Redirect;
using kestrin::process::SpawnOptions;
using kestrin::process::Subprocess;

// What the read end gives until every writer has closed it.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  return text;
}

// A process that is gone: reaped, or a zombie no one has reaped yet.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

SpawnOptions Shell(const std::string& script, int out) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.redirects = {Redirect::Null(0), Redirect::Fd(1, out)};
  return options;
}

TEST(SubprocessTest, TheChildGetsItsArgumentsEnvironmentDirectoryAndOnlyItsDescriptors) {
  char pattern[] = "/tmp/subprocess-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  Pipe out = MakePipe(), extra = MakePipe();
  SpawnOptions options;
  // Its own descriptors are 0-3 (3: the extra pipe), and no other of this process's.
  options.argv = {
      "/bin/sh", "-c",
      "echo \"$0 $ANSWER $(pwd)\"; echo three >&3; ls /proc/self/fd | sort -n | tr '\\n' ' '",
      "first argument"};
  options.environment = std::vector<std::string>{"ANSWER=42", "PATH=/usr/bin:/bin"};
  options.directory = dir;
  options.redirects = {Redirect::Null(0), Redirect::Fd(1, out.write.get()),
                       Redirect::Fd(3, extra.write.get()),
                       Redirect::File(2, dir + "/errors", O_WRONLY | O_CREAT | O_TRUNC)};
  Subprocess child(options);
  out.write.reset();
  extra.write.reset();
  const std::string text = ReadAll(out.read.get());
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(text.substr(0, text.find('\n')), "first argument 42 " + dir);
  // ls's own descriptor of the directory it lists is the one above.
  EXPECT_EQ(text.substr(text.find('\n') + 1), "0 1 2 3 4 ");
  EXPECT_EQ(ReadAll(extra.read.get()), "three\n");
  EXPECT_TRUE(std::filesystem::exists(dir + "/errors"));
  std::filesystem::remove_all(dir);
}

TEST(SubprocessTest, AProgramThatCannotStartIsNamedWithTheCause) {
  SpawnOptions options;
  options.argv = {"/nonexistent/program"};
  try {
    Subprocess child(options);
    FAIL() << "started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot start /nonexistent/program: No such file or directory");
  }
}

TEST(SubprocessTest, ExitStatusesAndDeadlines) {
  Pipe out = MakePipe();
  Subprocess exits(Shell("exit 3", out.write.get()));
  EXPECT_EQ(exits.wait(), 3);
  // A child that ignores SIGTERM is killed after the grace time.
  Subprocess stubborn(
      Shell("trap '' TERM; echo ready; while :; do sleep 1; done", out.write.get()));
  out.write.reset();
  char ready[6];
  ASSERT_EQ(::read(out.read.get(), ready, sizeof ready), 6);
  EXPECT_EQ(stubborn.waitFor(std::chrono::milliseconds(1)), std::nullopt);
  EXPECT_EQ(stubborn.stop(std::chrono::milliseconds(50)), 128 + SIGKILL);
  EXPECT_EQ(stubborn.exitStatus(), 128 + SIGKILL);
}

// What a child leaves running in its group ends when the child is reaped, and when the object
// ends while the child runs; a guarded child's guardian sees to it as well.
TEST(SubprocessTest, NothingOfTheChildsGroupOutlivesIt) {
  for (const bool waitForExit : {true, false}) {
    for (const bool guarded : {false, true}) {
      Pipe out = MakePipe();
      std::optional<Subprocess> child;
      SpawnOptions options = Shell(
          waitForExit ? "echo $$; sleep 1000 & echo $!" : "echo $$; sleep 1000 & echo $!; wait",
          out.write.get());
      options.guarded = guarded;
      child.emplace(options);
      out.write.reset();
      std::string lines;
      char buffer[64];
      while (std::count(lines.begin(), lines.end(), '\n') < 2) {
        const ssize_t n = ::read(out.read.get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        lines.append(buffer, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(std::atol(lines.c_str()), child->pid());  // the program's pid, not the guardian's
      const pid_t sleeper = static_cast<pid_t>(std::atol(lines.c_str() + lines.find('\n') + 1));
      ASSERT_GT(sleeper, 0);
      if (waitForExit) {
        EXPECT_EQ(child->wait(), 0);
      } else {
        child.reset();
      }
      EXPECT_TRUE(GoneWithin(sleeper, std::chrono::seconds(30)))
          << "waited: " << waitForExit << ", guarded: " << guarded;
    }
  }
}

// The death signal follows the thread that forks: a child started on a thread that ends at once
// runs on to the end of its work.
TEST(SubprocessTest, AChildStartedOnAThreadThatEndsRunsOn) {
  Pipe in = MakePipe(), out = MakePipe();
  std::optional<Subprocess> child;
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "read line; echo \"got $line\""};
  options.redirects = {Redirect::Fd(0, in.read.get()), Redirect::Fd(1, out.write.get())};
  std::thread([&] { child.emplace(options); }).join();
  in.read.reset();
  out.write.reset();
  ASSERT_EQ(::write(in.write.get(), "it\n", 3), 3);
  in.write.reset();
  EXPECT_EQ(ReadAll(out.read.get()), "got it\n");
  EXPECT_EQ(child->wait(), 0);
}

}  // namespace
