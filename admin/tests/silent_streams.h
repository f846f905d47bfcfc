#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quon_admin.grpc.pb.h"

namespace kestrin::admin {

// Session streams that never say hello, as a flood of idle or hostile callers opens them: each is
// opened (with a token, when one is given) and then only waits for the server to end it. One
// completion queue drives them all from the owner's thread; no thread per stream.
class SilentStreams {
 public:
  SilentStreams(const std::string& address, int count, const std::string& token = "");
  ~SilentStreams();
  SilentStreams(const SilentStreams&) = delete;
  SilentStreams& operator=(const SilentStreams&) = delete;

  // Drives the streams until `count` of them have ended or the timeout passed; returns how many
  // ended.
  int waitForEnd(int count, std::chrono::milliseconds timeout);
  // The statuses of the streams that ended, in the order in which they ended.
  const std::vector<grpc::Status>& ended() const { return ended_; }
  int count() const { return static_cast<int>(calls_.size()); }

 private:
  struct Call;
  enum Step : int { STARTED, READ, FINISHED };
  void handle(Call& call, Step step, bool ok);

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<quon::admin::v1::Administration::Stub> stub_;
  grpc::CompletionQueue queue_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::vector<grpc::Status> ended_;
  int pending_ = 0;  // operations started and not completed
};

}  // namespace kestrin::admin
