// quon serve under a supervisor that reads NOTIFY_SOCKET, as systemd does for a Type=notify
// service: ready only once the file recovery has brought the stored bitmaps back, an orderly stop
// on SIGTERM (and on SIGHUP), and the configuration file below the flags.

#include <signal.h>

#include <fstream>

#include "command_fixture.h"
#include "service_process.h"

namespace {

using quon_test::CommandTest;
using quon_test::Contains;
using quon_test::NotifySocket;
using quon_test::ServiceProcess;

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
  again->signal(SIGHUP);
  EXPECT_EQ(again->wait(), 0) << again->output();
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
