// The background closes and releases of a unit: each bitmap's in order, different bitmaps at
// once, one that reached nothing sent again, a failure reported once, nothing sent after stop.

#include "remote_endings.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::iface::tolmi::grpcadmin {
namespace {

using namespace std::chrono_literals;
using Outcome = RemoteEndings::Outcome;
using Done = std::function<void(Outcome, const grpc::Status&)>;

// Calls that stay on their way until the test completes them.
class Calls {
 public:
  void send(const RemoteEndings::Ending& ending, Done done) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(Name(ending));
    open_.emplace_back(Name(ending), std::move(done));
    changed_.notify_all();
  }
  // Waits until `count` calls are on their way; their names, oldest first.
  std::vector<std::string> waitOpen(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return open_.size() >= count; });
    std::vector<std::string> names;
    for (const auto& [name, done] : open_) names.push_back(name);
    return names;
  }
  void complete(const std::string& name, Outcome outcome) {
    Done done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->first != name) continue;
        done = std::move(it->second);
        open_.erase(it);
        break;
      }
    }
    ASSERT_TRUE(done) << name << " is not on its way";
    done(outcome, outcome == Outcome::DONE ? grpc::Status::OK
                                           : grpc::Status(grpc::StatusCode::ABORTED, "no"));
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  static std::string Name(const RemoteEndings::Ending& ending) {
    return std::string(ending.release ? "release " : "close ") + std::to_string(ending.bitmapId);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
  std::vector<std::pair<std::string, Done>> open_;
};

TEST(RemoteEndingsTest, EachBitmapsEndingsGoInOrderAndOthersAtOnce) {
  Calls calls;
  std::vector<std::string> failed;
  RemoteEndings endings(
      [&](const auto& ending, Done done) { calls.send(ending, std::move(done)); },
      [&](const auto& ending, const grpc::Status&) { failed.push_back(Calls::Name(ending)); });
  endings.add({1, "B", false});
  endings.add({1, "B", true});
  endings.add({2, "B", true});
  // The close of 1 and the release of 2 are on their way; the release of 1 waits for its close.
  EXPECT_EQ(calls.waitOpen(2), (std::vector<std::string>{"close 1", "release 2"}));
  calls.complete("release 2", Outcome::DONE);
  calls.complete("close 1", Outcome::RETRY);  // reached nothing: sent again
  EXPECT_EQ(calls.waitOpen(1), (std::vector<std::string>{"close 1"}));
  calls.complete("close 1", Outcome::FAILED);
  EXPECT_EQ(calls.waitOpen(1), (std::vector<std::string>{"release 1"}));
  std::thread flush([&] { endings.flush(1, "B"); });
  calls.complete("release 1", Outcome::DONE);
  flush.join();
  EXPECT_TRUE(endings.drain(10s));
  EXPECT_EQ(calls.sent(),
            (std::vector<std::string>{"close 1", "release 2", "close 1", "release 1"}));
  EXPECT_EQ(failed, (std::vector<std::string>{"close 1"}));
}

TEST(RemoteEndingsTest, NothingWaitingIsSentAfterStop) {
  Calls calls;
  RemoteEndings endings([&](const auto& ending, Done done) { calls.send(ending, std::move(done)); },
                        {});
  endings.add({1, "B", false});
  endings.add({1, "B", true});
  ASSERT_EQ(calls.waitOpen(1), (std::vector<std::string>{"close 1"}));
  std::thread stop([&] { endings.stop(); });  // drops the release, waits for the close
  for (auto end = std::chrono::steady_clock::now() + 10s;
       endings.count() != 1 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::yield();
  }
  EXPECT_EQ(endings.count(), 1u);
  calls.complete("close 1", Outcome::DONE);
  stop.join();
  endings.add({3, "B", true});
  EXPECT_EQ(calls.sent(), (std::vector<std::string>{"close 1"}));
}

}  // namespace
}  // namespace kestrin::iface::tolmi::grpcadmin
