// The codec pool: every piece once, the in-order calls on the caller, pieces at once on several
// threads, and failures.
#include "codec_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "settings/settings.h"

namespace kestrin::dovrel::quon::codecpool {
namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

TEST(CodecPool, RunsEveryPieceOnceAndHandsThemOnInOrderOnTheCaller) {
  for (unsigned threads : {1u, 4u}) {
    constexpr std::size_t kPieces = 200;
    std::vector<std::atomic<int>> runs(kPieces);
    std::vector<std::size_t> order;
    std::set<std::thread::id> inOrderThreads;
    RunBands(
        kPieces, threads, [&](std::size_t i) { ++runs[i]; },
        [&](std::size_t i) {
          EXPECT_EQ(runs[i].load(), 1) << "handed on before it ran";
          order.push_back(i);
          inOrderThreads.insert(std::this_thread::get_id());
        });
    for (std::size_t i = 0; i < kPieces; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    ASSERT_EQ(order.size(), kPieces);
    for (std::size_t i = 0; i < kPieces; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(inOrderThreads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

// Each piece waits until all of them run at once: that happens only on as many threads.
TEST(CodecPool, PiecesRunAtOnceOnAsManyThreadsAsAsked) {
  constexpr std::size_t kPieces = 4;
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::thread::id> threads;
  std::size_t inside = 0;
  RunBands(kPieces, kPieces, [&](std::size_t) {
    std::unique_lock<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    ++inside;
    arrived.notify_all();
    arrived.wait_for(lock, kDeadline, [&] { return inside == kPieces; });
  });
  EXPECT_EQ(inside, kPieces);
  EXPECT_EQ(threads.size(), kPieces);
}

// While a run holds four threads of a budget of four, another run finds no room for helpers, even
// with idle pool threads: its pieces all run on its caller.
TEST(CodecPool, HelpersJoinOnlyWhileFewerThanTheThreadsCode) {
  RunBands(16, 8, [](std::size_t) {});  // the pool has 7 threads now
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t inside = 0;
  bool released = false;
  std::thread held([&] {
    RunBands(4, 4, [&](std::size_t) {
      std::unique_lock<std::mutex> lock(mutex);
      ++inside;
      changed.notify_all();
      changed.wait_for(lock, kDeadline, [&] { return released; });
    });
  });
  bool holding = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    holding = changed.wait_for(lock, kDeadline, [&] { return inside == 4; });
  }
  EXPECT_TRUE(holding) << "the first run did not get its four threads";
  if (holding) {
    std::set<std::thread::id> threads;
    RunBands(20, 4, [&](std::size_t) { threads.insert(std::this_thread::get_id()); });
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  held.join();
}

TEST(CodecPool, OnOneThreadEverythingRunsOnTheCaller) {
  std::set<std::thread::id> threads;
  RunBands(50, 1, [&](std::size_t) { threads.insert(std::this_thread::get_id()); });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(CodecPool, AFailureStopsTheRunAndReachesTheCallerOnceNothingRuns) {
  // On the caller alone the pieces run in order: none after the failing one starts.
  std::vector<std::size_t> ran;
  EXPECT_THROW(RunBands(20, 1,
                        [&](std::size_t i) {
                          ran.push_back(i);
                          if (i == 5) throw std::runtime_error("piece 5");
                        }),
               std::runtime_error);
  EXPECT_EQ(ran.size(), 6u);

  // A piece that a helper runs while another fails has finished when the failure arrives.
  std::atomic<bool> failed{false}, started{false}, finished{false};
  try {
    RunBands(2, 2, [&](std::size_t i) {
      if (i == 0) {
        failed = true;
        throw std::runtime_error("piece 0");
      }
      started = true;
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      while (!failed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      finished = true;
    });
    ADD_FAILURE() << "the failure did not reach the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "piece 0");
  }
  EXPECT_EQ(started.load(), finished.load());

  // A failing in-order call stops the run as well.
  std::atomic<int> handed{0};
  EXPECT_THROW(RunBands(
                   10, 3, [](std::size_t) {},
                   [&](std::size_t i) {
                     ++handed;
                     if (i == 2) throw std::runtime_error("write");
                   }),
               std::runtime_error);
  EXPECT_EQ(handed.load(), 3);
}

// A process that may start no more threads (a busy machine) still codes every piece, on its
// caller: the pool's thread start failing must not fail the page.
TEST(CodecPool, WithoutRoomForThreadsEveryPieceRunsOnTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user limited to one process";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As a user with no other process and a limit of one, pthread_create fails with EAGAIN.
    const rlimit one{1, 1};
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0) {
      ::_exit(2);
    }
    std::atomic<int> runs{0};
    try {
      RunBands(8, 4, [&](std::size_t) { ++runs; });
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(runs == 8 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not limit the child, 3: the run failed, "
                                       "4: a piece did not run";
}

TEST(CodecPool, ThreadsComeFromTheSettings) {
  EXPECT_GE(AvailableCores(), 1u);
  Settings settings = CurrentSettings();
  settings.codecThreads = 3;
  {
    ScopedSettings scoped(settings);
    EXPECT_EQ(CodecThreads(), 3u);
  }
  settings.codecThreads = 0;
  ScopedSettings scoped(settings);
  EXPECT_EQ(CodecThreads(), AvailableCores());
}

}  // namespace
}  // namespace kestrin::dovrel::quon::codecpool
