/*
 * Opens a number of gRPC session streams that send no message, and drives them all from one
 * completion queue. Each operation carries a tag that names its call and its step. waitForEnd
 * takes completed tags off the queue and handle starts the call's next operation, so a call goes
 * from its start through its reads to its status. Between calls of waitForEnd no stream moves on
 * to its next step.
 */
#include "silent_streams.h"

#include "admin_protocol/token_file.h"

namespace kestrin::admin {

namespace pb = quon::admin::v1;

struct SilentStreams::Call {
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<pb::UnitMessage, pb::AdminMessage>> stream;
  pb::AdminMessage incoming;
  grpc::Status status;
  // The completion queue's tags: which call, which step.
  struct Tag {
    Call* call;
    // Also the index into tags, so the initialisers must stand in the enum's order: tags[READ] has
    // to hold READ.
    Step step;
  } tags[3] = {{this, STARTED}, {this, READ}, {this, FINISHED}};
};

SilentStreams::SilentStreams(const std::string& address, int count, const std::string& token)
    // gRPC's default channel: no keepalive pings, so a loaded machine cannot end the streams
    // before the server does.
    : channel_(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
      stub_(pb::Administration::NewStub(channel_)) {
  for (int i = 0; i < count; ++i) {
    auto call = std::make_unique<Call>();
    if (!token.empty()) call->context.AddMetadata(kTokenHeader, token);
    call->stream = stub_->AsyncSession(&call->context, &queue_, &call->tags[STARTED]);
    ++pending_;
    calls_.push_back(std::move(call));
  }
}

SilentStreams::~SilentStreams() {
  // gRPC wants the queue shut down and drained before it is destroyed. The cancel makes the
  // outstanding operations complete soon, and they must do so while the calls they write into
  // still exist.
  for (auto& call : calls_) call->context.TryCancel();
  queue_.Shutdown();
  void* tag;
  bool ok;
  while (queue_.Next(&tag, &ok)) {
  }
}

void SilentStreams::handle(Call& call, Step step, bool ok) {
  switch (step) {
    case STARTED:
    case READ:
      if (ok) {
        // Anything the server sends is read and ignored; the stream never writes.
        call.stream->Read(&call.incoming, &call.tags[READ]);
      } else {
        // A failed start or read means that no further message comes; Finish then fetches the
        // status. Both branches start one operation, which the increment below counts.
        call.stream->Finish(&call.status, &call.tags[FINISHED]);
      }
      ++pending_;
      break;
    case FINISHED:
      ended_.push_back(call.status);
      break;
  }
}

int SilentStreams::waitForEnd(int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::system_clock::now() + timeout;
  // ended_ grows over the object's life: after a call that returned 3, a count of 5 waits for two
  // more. With nothing pending no event could come, and the wait would only run to its deadline.
  while (static_cast<int>(ended_.size()) < count && pending_ > 0) {
    void* tag;
    bool ok;
    if (queue_.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) break;
    --pending_;
    auto* completed = static_cast<Call::Tag*>(tag);
    handle(*completed->call, completed->step, ok);
  }
  return static_cast<int>(ended_.size());
}

}  // namespace kestrin::admin
