// quon serve under a supervisor that reads NOTIFY_SOCKET, as systemd does for a Type=notify
// service: ready only once the file recovery has brought the stored bitmaps back, an orderly stop
// on SIGTERM and SIGINT, a reload of the configuration file on SIGHUP, and the configuration file
// below the flags.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "command_fixture.h"
#include "service_process.h"
#include "testing/http_get.h"

namespace {

using quon_test::CommandTest;
using quon_test::Contains;
using quon_test::NotifySocket;
using quon_test::ServiceProcess;
using quon_test::WaitForLine;
using quon_test::WaitForPort;

class ServeTest : public CommandTest {
 protected:
  // quon serve on the test's store, telling `socket`.
  std::unique_ptr<ServiceProcess> serve(const NotifySocket& socket,
                                        std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {QUON_BINARY, "serve", "--store", store_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return std::make_unique<ServiceProcess>(
        argv,
        std::map<std::string, std::string>{{"NOTIFY_SOCKET", socket.path()},
                                           {"QUON_RUNTIME_DIR", runtime_},
                                           {"QUON_SHM_SIZE", "64M"},
                                           {"QUON_SYNC", "0"}},
        dir_ + "/serve-" + std::to_string(++runs_) + ".log");
  }

  int runs_ = 0;
};

TEST_F(ServeTest, IsReadyAfterTheRecoveryAndStopsInOrderOnSigterm) {
  ok({"run", "--pages", "3", "--resolution", "30", "--threads", "2"});  // 3 persistent bitmaps
  NotifySocket socket(dir_ + "/notify");
  auto unit = serve(socket);
  const auto ready = socket.receive();
  ASSERT_TRUE(ready) << unit->output();
  EXPECT_TRUE(Contains(*ready, "READY=1")) << *ready;
  EXPECT_TRUE(Contains(*ready, "recovered 3 bitmaps (ids 1-3)")) << *ready;
  EXPECT_TRUE(Contains(unit->output(), "file recovery done: recovered 3 bitmaps"))
      << unit->output();

  unit->signal(SIGTERM);
  const auto stopping = socket.receive();
  ASSERT_TRUE(stopping) << unit->output();
  EXPECT_TRUE(Contains(*stopping, "STOPPING=1")) << *stopping;
  EXPECT_EQ(unit->wait(), 0) << unit->output();
  EXPECT_TRUE(Contains(unit->output(), "server shut down in order")) << unit->output();

  // The stop was orderly: the next start finds the store closed and checks nothing.
  auto again = serve(socket);
  const auto readyAgain = socket.receive();
  ASSERT_TRUE(readyAgain) << again->output();
  EXPECT_TRUE(Contains(*readyAgain, "recovered 3 bitmaps")) << *readyAgain;
  EXPECT_FALSE(Contains(*readyAgain, "had not ended in order")) << *readyAgain;
  again->signal(SIGINT);
  EXPECT_EQ(again->wait(), 0) << again->output();
}

// A connection to 127.0.0.1:port that sends nothing; -1 when it cannot connect.
int SilentConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// Whether the other end closes the connection within the deadline.
bool ClosedWithin(int fd, std::chrono::seconds deadline) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&ready, 1, static_cast<int>(deadline.count() * 1000)) == 1 &&
         ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// SIGHUP reloads the trace level and the HTTP limits from the configuration file, says what
// changed and what only a restart applies, keeps the settings in force when the file no longer
// parses, and leaves the unit serving; a new deadline for request heads reaches a connection that
// is open already.
TEST_F(ServeTest, SighupReloadsTheTraceLevelAndTheHttpLimitsAndKeepsServing) {
  const std::string config = dir_ + "/quon.conf";
  std::ofstream(config) << "[quon]\ntrace_level = 1\nhttp_header_timeout = 3600\n";
  NotifySocket socket(dir_ + "/notify");
  auto unit = serve(socket, {"--config", config, "--http", "127.0.0.1:0"});
  const int port = WaitForPort(*unit, "status page ");
  ASSERT_NE(port, 0) << unit->output();
  ASSERT_TRUE(socket.receive()) << unit->output();  // READY=1
  const int silent = SilentConnection(port);
  ASSERT_GE(silent, 0);
  EXPECT_FALSE(ClosedWithin(silent, std::chrono::seconds(0)));

  std::ofstream(config) << "[quon]\ntrace_level = 2\nhttp_header_timeout = 1\nrip_unit = rip9\n";
  unit->signal(SIGHUP);
  const auto reloading = socket.receive();
  ASSERT_TRUE(reloading) << unit->output();
  EXPECT_TRUE(Contains(*reloading, "RELOADING=1")) << *reloading;
  const auto ready = socket.receive();
  ASSERT_TRUE(ready) << unit->output();
  EXPECT_TRUE(Contains(*ready, "READY=1")) << *ready;
  EXPECT_EQ(WaitForLine(*unit, "reloaded the settings: "),
            "trace level 1 -> 2, HTTP limits 256 connections, 16 per address, 3600 s for a "
            "request head -> 256 connections, 16 per address, 1 s for a request head; only a "
            "restart applies rip_unit")
      << unit->output();
  EXPECT_TRUE(ClosedWithin(silent, std::chrono::seconds(60))) << "the new deadline was not kept";
  ::close(silent);
  EXPECT_EQ(quon_test::HttpRequest(port, "GET", "/metrics").status, 200);

  std::ofstream(config) << "[quon]\ntrace_level = 99\n";
  unit->signal(SIGHUP);
  EXPECT_TRUE(Contains(WaitForLine(*unit, "reload refused, the settings in force stay: "),
                       config + ": trace_level: 99 is not within 0 to 3"))
      << unit->output();
  EXPECT_FALSE(unit->wait(std::chrono::seconds(0))) << "SIGHUP ended the unit: " << unit->output();
  unit->signal(SIGTERM);
  EXPECT_EQ(unit->wait(), 0) << unit->output();
  EXPECT_TRUE(Contains(unit->output(), "server shut down in order")) << unit->output();
}

TEST_F(ServeTest, TheConfigurationFileSetsWhatTheFlagsDoNotAndABadOneIsRefused) {
  const std::string config = dir_ + "/quon.conf";
  std::ofstream(config) << "[quon]\nrip_unit = rip9\nstore = " << dir_ << "/not-this-store\n";
  NotifySocket socket(dir_ + "/notify");
  auto unit = serve(socket, {"--config", config});
  const auto ready = socket.receive();
  ASSERT_TRUE(ready) << unit->output();
  EXPECT_TRUE(Contains(*ready, "RIP unit rip9, store " + store_)) << *ready;
  unit->signal(SIGINT);
  EXPECT_EQ(unit->wait(), 0) << unit->output();

  std::ofstream(config) << "[quon]\nshm_size = plenty\n";
  auto refused = quon({"serve", "--config", config});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(Contains(refused.err, config + ": shm_size: expected a size")) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "(line 2)")) << refused.err;
}

}  // namespace
