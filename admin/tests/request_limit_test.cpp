// The bounds of what waits for a unit: the requests it has not answered, and the messages queued
// on its stream.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "service_fixture.h"

namespace kestrin::admin {
namespace {

namespace pb = quon::admin::v1;
using namespace std::chrono_literals;

// A channel of its own: gRPC shares one connection between channels with equal arguments, and a
// unit that reads nothing must not hold up the calls of another.
std::shared_ptr<grpc::Channel> OwnChannel(const std::string& address, int number) {
  grpc::ChannelArguments args;
  args.SetInt("quon.test.channel", number);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// A unit's session spoken by hand: the hello and the welcome, then only what the test reads and
// writes. Until it reads, the unit answers nothing.
class HandSession {
 public:
  HandSession(const std::shared_ptr<grpc::Channel>& channel, const std::string& unit)
      : stub_(pb::Administration::NewStub(channel)) {
    context_.set_deadline(std::chrono::system_clock::now() + 120s);
    stream_ = stub_->Session(&context_);
    pb::UnitMessage hello;
    hello.mutable_hello()->set_rip_unit_id(unit);
    hello.mutable_hello()->set_incarnation("0123abcd");
    pb::AdminMessage welcome;
    welcomed_ = stream_->Write(hello) && stream_->Read(&welcome) && welcome.has_welcome();
    session_ = welcome.welcome().session();
  }
  ~HandSession() {
    context_.TryCancel();
    stream_->Finish();
  }
  HandSession(const HandSession&) = delete;
  HandSession& operator=(const HandSession&) = delete;

  bool welcomed() const { return welcomed_; }
  std::uint64_t session() const { return session_; }
  // The next request sent to the unit; false when the stream ended.
  bool nextRequest(pb::UnitRequest& request) {
    pb::AdminMessage message;
    while (stream_->Read(&message)) {
      if (message.has_request()) {
        request = message.request();
        return true;
      }
    }
    return false;
  }
  bool answer(const pb::Answer& answer) {
    pb::UnitMessage message;
    *message.mutable_answer() = answer;
    return stream_->Write(message);
  }

 private:
  std::unique_ptr<pb::Administration::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::UnitMessage, pb::AdminMessage>> stream_;
  bool welcomed_ = false;
  std::uint64_t session_ = 0;
};

// Attaches of another unit's bitmaps, all on their way at once without a thread each: one
// completion queue, driven by the test's thread, takes their ends. Every attach still on its way
// is cancelled at the end.
class Attaches {
 public:
  Attaches(const std::shared_ptr<grpc::Channel>& channel, std::uint64_t session, std::string owner)
      : stub_(pb::Administration::NewStub(channel)), session_(session), owner_(std::move(owner)) {}
  ~Attaches() {
    for (Call& call : calls_) call.context.TryCancel();
    waitForDone(calls_.size());
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  Attaches(const Attaches&) = delete;
  Attaches& operator=(const Attaches&) = delete;

  void start(int bitmapId) {
    Call& call = calls_.emplace_back();
    call.context.set_deadline(std::chrono::system_clock::now() + 120s);
    pb::RemoteRequest request;
    request.set_session(session_);
    request.set_bitmap_id(bitmapId);
    request.set_rip_unit_id(owner_);
    call.bitmapId = bitmapId;
    call.reader = stub_->AsyncAttachRemote(&call.context, request, &queue_);
    call.reader->Finish(&call.reply, &call.status, &call);
  }
  // Waits until `count` attaches are done; returns them (bitmap id, status) in the order in which
  // they ended.
  std::vector<std::pair<int, grpc::Status>> waitForDone(std::size_t count) {
    const auto deadline = std::chrono::system_clock::now() + 60s;
    while (done_.size() < count) {
      void* tag;
      bool ok;
      if (queue_.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) break;
      const Call& call = *static_cast<Call*>(tag);
      done_.emplace_back(call.bitmapId, call.status);
    }
    return done_;
  }

 private:
  struct Call {
    grpc::ClientContext context;
    int bitmapId = 0;
    std::unique_ptr<grpc::ClientAsyncResponseReader<pb::BitmapDescription>> reader;
    pb::BitmapDescription reply;
    grpc::Status status;
  };
  std::unique_ptr<pb::Administration::Stub> stub_;
  const std::uint64_t session_;
  const std::string owner_;
  grpc::CompletionQueue queue_;
  std::deque<Call> calls_;  // a deque keeps their addresses
  std::vector<std::pair<int, grpc::Status>> done_;
};

class RequestLimitTest : public AdminServiceFixture {};

TEST_F(RequestLimitTest, AUnitIsSentNoMoreRequestsThanTheLimitUntilItAnswers) {
  // No attach that waits for S may reach its deadline during the test, however slow the build.
  start([](AdminService::Options& options) { options.answerDeadline = 120s; });
  constexpr int kLimit = static_cast<int>(AdminService::kMaxUnansweredRequests);
  constexpr int kBeyond = 40;
  HandSession owner(OwnChannel(address_, 1), "S");
  HandSession requester(OwnChannel(address_, 2), "R");
  ASSERT_TRUE(owner.welcomed() && requester.welcomed());
  Attaches attaches(OwnChannel(address_, 2), requester.session(), "S");

  // S reads nothing: the attaches beyond the limit fail at once, naming it; the others wait.
  for (int id = 1; id <= kLimit + kBeyond; ++id) attaches.start(id);
  auto done = attaches.waitForDone(kBeyond);
  ASSERT_EQ(done.size(), static_cast<std::size_t>(kBeyond));
  for (const auto& [id, status] : done) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << id;
    EXPECT_EQ(status.error_message(),
              "RIP unit S has not answered 4096 requests; it is sent no more until it answers")
        << id;
  }

  // S was sent one request for each waiting attach, and no other.
  std::set<int> failed;
  for (const auto& [id, status] : done) failed.insert(id);
  std::set<int> sent;
  pb::UnitRequest first;
  for (int i = 0; i < kLimit; ++i) {
    pb::UnitRequest request;
    ASSERT_TRUE(owner.nextRequest(request)) << i;
    ASSERT_EQ(request.operation(), pb::ATTACH);
    EXPECT_TRUE(sent.insert(request.bitmap_id()).second) << request.bitmap_id();
    EXPECT_EQ(failed.count(request.bitmap_id()), 0u) << request.bitmap_id();
    if (i == 0) first = request;
  }

  // Once S answers one, there is room for one more request.
  pb::Answer answer;
  answer.set_request_id(first.request_id());
  answer.set_status(pb::ANSWER_NO_SUCH_BITMAP);
  answer.set_error("no bitmap " + std::to_string(first.bitmap_id()));
  ASSERT_TRUE(owner.answer(answer));
  done = attaches.waitForDone(kBeyond + 1);
  ASSERT_EQ(done.size(), static_cast<std::size_t>(kBeyond + 1));
  EXPECT_EQ(done.back().first, first.bitmap_id());
  EXPECT_EQ(done.back().second.error_code(), grpc::StatusCode::NOT_FOUND);
  attaches.start(kLimit + kBeyond + 1);
  pb::UnitRequest next;
  ASSERT_TRUE(owner.nextRequest(next));
  EXPECT_EQ(next.bitmap_id(), kLimit + kBeyond + 1);
}

// Events of a stream that no call drives.
class NoEvents : public IStreamEvents {
 public:
  void onMessage(std::uint64_t, const pb::UnitMessage&) override {}
  void onReadEnd(std::uint64_t) override {}
  void onStreamDone(std::uint64_t) override {}
};

TEST(UnitStreamTest, AStreamQueuesAtMostItsLimitOfMessagesAndNoneOnceItEnds) {
  NoEvents events;
  // Held, as before the welcome: nothing is written, so every message stays queued.
  auto [stream, reactor] = UnitStream::Open(1, nullptr, events);
  pb::AdminMessage message;
  message.mutable_request()->set_operation(pb::RELEASE);
  for (std::size_t i = 0; i < UnitStream::kMaxQueued; ++i) {
    ASSERT_EQ(stream->send(message), UnitStream::Sent::QUEUED) << i;
  }
  EXPECT_EQ(stream->send(message), UnitStream::Sent::FULL);
  // The call is over: the reactor is gone, the handle refuses what it is given.
  reactor->OnDone();
  EXPECT_EQ(stream->send(message), UnitStream::Sent::ENDING);
}

}  // namespace
}  // namespace kestrin::admin
