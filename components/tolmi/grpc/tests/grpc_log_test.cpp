// gRPC's own log lines reach quon's trace service, not standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "wem/recording_sink.h"
#include "wem/wem.h"

namespace {

// A loopback TCP port held by a plain socket, so that a gRPC server cannot bind it.
class TakenPort {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one at bind, and getsockname
  // then tells which. The port stays taken until the destructor closes the socket, so the object
  // must outlive the attempt to start a server.
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// Starts a server on the taken port, which makes gRPC log its bind failure.
bool StartServerOn(const std::string& address) {
  grpc::ServerBuilder builder;
  // Turns off port sharing through SO_REUSEPORT, so that binding to a port with a listener fails.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  // BuildAndStart returns null when the port cannot be bound; a server that did start would be
  // destroyed on return.
  return builder.BuildAndStart() != nullptr;
}

struct TraceLevelCase {
  int level;
  bool traced;
};

// Switches off the trace service's own standard error output, so that text captured there can only
// come from elsewhere, such as gRPC. TearDown sets level 1 and turns the output on again for tests
// that follow in the process.
class GrpcLogTest : public ::testing::TestWithParam<TraceLevelCase> {
 protected:
  void SetUp() override {
    kestrin::wem::setStandardErrorSink(false);
    kestrin::wem::setTraceLevel(GetParam().level);
  }
  void TearDown() override {
    kestrin::wem::setTraceLevel(1);
    kestrin::wem::setStandardErrorSink(true);
  }
};

TEST_P(GrpcLogTest, AnErrorOfGrpcIsATraceOfItsOwnAndNeverALineOnStandardError) {
  TakenPort port;
  // The sink has to exist before the server is started, or the traces of the bind failure would be
  // missed.
  kestrin::wem::RecordingSink sink;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(StartServerOn(port.address()));
  const std::string standardError = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(standardError, "") << "gRPC wrote to standard error itself";

  int grpcTraces = 0;
  for (const auto& entry : sink.entries()) {
    if (entry.component != "GRPC") continue;
    ++grpcTraces;
    EXPECT_EQ(entry.kind, kestrin::wem::EntryKind::TRACE);
    // gRPC's errors must be traced at level 2 or above, which is why the case with level 1 expects
    // none of them.
    EXPECT_GE(entry.level, 2) << entry.message;
    EXPECT_FALSE(entry.file.empty());
  }
  if (GetParam().traced) {
    EXPECT_GT(grpcTraces, 0) << "the bind failure was not traced at level " << GetParam().level;
  } else {
    EXPECT_EQ(grpcTraces, 0) << "gRPC traced at level " << GetParam().level;
  }
}

// Level 1 must stay silent and level 3 must show the failure.
INSTANTIATE_TEST_SUITE_P(TraceLevels, GrpcLogTest,
                         ::testing::Values(TraceLevelCase{1, false}, TraceLevelCase{3, true}));

}  // namespace
