// One rule for RIP unit ids at every administration server: the embedded one and the networked
// one's unit side refuse the same ids, with the same error, before anything is registered.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "tolmi/embedded_admin_server.h"
#include "tolmi/grpc/remote_admin_server.h"

namespace {

using kestrin::iface::tolmi::EmbeddedAdminServer;
using kestrin::iface::tolmi::ITolmiServer;
using kestrin::iface::tolmi::grpcadmin::RemoteAdminServer;

TEST(UnitIdTest, EveryAdministrationServerRefusesTheSameIds) {
  struct Server {
    const char* name;
    std::shared_ptr<ITolmiServer> server;
  };
  // Nothing listens at port 1: an id that passed the check would fail at the connection instead.
  const Server servers[] = {
      {"embedded", EmbeddedAdminServer::Instance()},
      {"networked", std::make_shared<RemoteAdminServer>(
                        RemoteAdminServer::Options{"127.0.0.1:1", "", "", "", ""})},
  };
  struct Case {
    std::string id;
    const char* says;
  };
  const Case cases[] = {
      {"../x", "RIP unit id '../x' may hold only letters, digits, '_', '-' and '.'"},
      {"a/b", "may hold only letters"},
      {"rip 1", "may hold only letters"},
      {std::string("ri\0p", 4), "RIP unit id 'ri\\x00p' may hold only letters"},
      {"\x1b[2J", "RIP unit id '\\x1b[2J' may hold only letters"},
      {"", "RIP unit id must be 1 to 64 bytes long, got 0"},
      {std::string(65, 'a'), "RIP unit id must be 1 to 64 bytes long, got 65"},
  };
  for (const Server& server : servers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(server.name) + " " + c.id);
      try {
        server.server->registerClient(c.id, nullptr);
        ADD_FAILURE() << "registered";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    }
  }
  for (const std::string& name : EmbeddedAdminServer::Instance()->units()) {
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_LE(name.size(), 64u) << name;
  }
}

TEST(UnitIdTest, TheEmbeddedServerTakesEveryIdOfTheRule) {
  auto server = EmbeddedAdminServer::Instance();
  server->reset();
  for (const std::string& id :
       {std::string("rip-1_A.b"), std::string(64, 'z'), std::string("..")}) {
    auto connection = server->registerClient(id, nullptr);
    EXPECT_TRUE(server->unit(id).connected) << id;
    connection->disconnect();
  }
  server->reset();
}

}  // namespace
