// The HTTP server's connection limits: a slowloris of a thousand connections, half-open requests
// and trickled ones, locks no other client out, and no slow request keeps its place past the
// deadline of its head. Clients come from addresses of 127.0.0.0/8 of their own (loopback only).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/connection_guard.h"
#include "http/http_server.h"
#include "http_get.h"

namespace {

using kestrin::dovrel::quon::http::ConnectionCounts;
using kestrin::dovrel::quon::http::ConnectionGuard;
using kestrin::dovrel::quon::http::ConnectionLimits;
using kestrin::dovrel::quon::http::Server;
using namespace std::chrono_literals;

// A connection from `source` (an address of 127.0.0.0/8) to 127.0.0.1:port; -1 when it fails.
int Connect(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has ended the connection (its end or a reset is there to read).
bool EndedByServer(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 0) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Waits, up to a generous deadline, until `done` holds.
template <typename Condition>
bool Eventually(Condition done, std::chrono::seconds deadline = 60s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int PortOf(const Server& server) {
  return std::stoi(server.address().substr(server.address().rfind(':') + 1));
}

Server MetricsServer(const ConnectionLimits& limits) {
  return Server({"127.0.0.1:0", std::nullopt, limits},
                [](const kestrin::dovrel::quon::http::Request&) {
                  return kestrin::dovrel::quon::http::Response{200, "text/plain", "quon_up 1\n"};
                });
}

// The descriptors a test of `connections` client sockets needs, beside the server's own: the
// soft limit is raised to the hard one where it is lower. False when the hard limit is too low.
bool RoomForDescriptors(rlim_t connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t needed = connections * 2 + 256;
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max < needed) return false;
  limit.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(ConnectionGuardTest, AdmitsWithinTheBoundInAllAndTheBoundOfEachAddress) {
  ConnectionGuard guard({4, 2, 3600s});
  const auto v4 = [](const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return address;
  };
  const auto v6 = [](const char* text) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &address.sin6_addr);
    return address;
  };
  struct Client {
    sockaddr_storage address;
    socklen_t length;
  };
  const auto of = [](const auto& address) {
    Client client{};
    std::memcpy(&client.address, &address, sizeof address);
    client.length = sizeof address;
    return client;
  };
  // One address, given as IPv4 and as IPv4 mapped into IPv6; one /64 network of IPv6.
  const Client first = of(v4("192.0.2.1")), firstMapped = of(v6("::ffff:192.0.2.1"));
  const Client net = of(v6("2001:db8:1:2::1")), sameNet = of(v6("2001:db8:1:2:ffff::9"));
  const Client otherNet = of(v6("2001:db8:1:3::1"));
  const auto sa = [](const Client& client) {
    return reinterpret_cast<const sockaddr*>(&client.address);
  };
  int handles[8];
  int next = 0;
  const auto open = [&](const Client& client) {
    if (!guard.admit(sa(client), client.length)) return false;
    guard.opened(&handles[next++], -1, sa(client), client.length);
    return true;
  };
  EXPECT_TRUE(open(first));
  EXPECT_TRUE(open(firstMapped));
  EXPECT_FALSE(open(first));  // a third from 192.0.2.1
  EXPECT_TRUE(open(net));
  EXPECT_TRUE(open(sameNet));
  EXPECT_FALSE(open(otherNet));  // four are open: the bound in all
  ConnectionCounts counts = guard.counts();
  EXPECT_EQ(counts.open, 4u);
  EXPECT_EQ(counts.refusedAddress, 1u);
  EXPECT_EQ(counts.refusedFull, 1u);
  guard.closed(&handles[3]);                 // one of the /64 network ends
  EXPECT_FALSE(open(net) && open(sameNet));  // the network has room for one again
  guard.setLimits({8, 3, 3600s});  // a reload raises the bounds for the open connections too
  EXPECT_TRUE(open(first));
  EXPECT_TRUE(open(otherNet));
  for (int i = 0; i < next; ++i) guard.closed(&handles[i]);
  EXPECT_EQ(guard.counts().open, 0u);
}

// A thousand connections, each with a request head that never ends, from ten addresses: each
// address keeps its sixteen, the others are closed at once, and a scrape from another address
// is answered while they are held.
TEST(ConnectionLimitsTest, AThousandSlowConnectionsLockNobodyOut) {
  constexpr int kSlow = 1000;
  constexpr int kAddresses = 10;
  if (!RoomForDescriptors(kSlow)) GTEST_SKIP() << "the descriptor limit is below " << 2 * kSlow;
  ConnectionLimits limits;  // the defaults but a head's deadline that the test cannot reach
  limits.headerTimeout = 3600s;
  Server server = MetricsServer(limits);
  const int port = PortOf(server);
  std::vector<int> slow;
  const std::string halfAHead = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  for (int i = 0; i < kSlow; ++i) {
    const int fd = Connect("127.0.0." + std::to_string(i % kAddresses + 2), port);
    ASSERT_GE(fd, 0) << "connection " << i;
    (void)::send(fd, halfAHead.data(), halfAHead.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    slow.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] {
    const ConnectionCounts counts = server.counts();
    return counts.accepted + counts.refusedAddress + counts.refusedFull == kSlow;
  })) << "the server has not seen every connection";
  const ConnectionCounts held = server.counts();
  EXPECT_EQ(held.open, 16u * kAddresses);
  EXPECT_EQ(held.refusedAddress, kSlow - 16u * kAddresses);
  EXPECT_EQ(held.refusedFull, 0u);
  ASSERT_TRUE(Eventually([&] {
    int ended = 0;
    for (int fd : slow) ended += EndedByServer(fd) ? 1 : 0;
    return ended == kSlow - 16 * kAddresses;
  })) << "the refused connections are not all closed";

  const auto start = std::chrono::steady_clock::now();
  const quon_test::HttpAnswer scrape = quon_test::HttpRequest(port, "GET", "/metrics");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.body, "quon_up 1\n");
  std::printf("a scrape beside %d slow connections (%d held) took %lld ms\n", kSlow,
              16 * kAddresses, static_cast<long long>(took.count()));
  // The scrape's own connection ends after its answer; the slow ones are all still held.
  EXPECT_TRUE(Eventually([&] { return server.counts().open == 16u * kAddresses; }));
  int stillHeld = 0;
  for (int fd : slow) stillHeld += EndedByServer(fd) ? 0 : 1;
  EXPECT_EQ(stillHeld, 16 * kAddresses) << "a slow connection was let go";
  for (int fd : slow) ::close(fd);
}

// The deadline of a request head holds however steadily the client trickles bytes (the idle
// timeout alone never ends such a connection), and a reload's shorter deadline reaches the
// connections that are open already.
TEST(ConnectionLimitsTest, ARequestHeadMustArriveInTimeHoweverSteadilyItTrickles) {
  ConnectionLimits limits;
  limits.headerTimeout = 3600s;
  Server server = MetricsServer(limits);
  const int port = PortOf(server);
  const int silent = Connect("127.0.0.2", port);
  const int trickling = Connect("127.0.0.3", port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(trickling, 0);
  ASSERT_TRUE(Eventually([&] { return server.counts().open == 2; }));
  limits.headerTimeout = 1s;
  server.setLimits(limits);
  // One byte of a head every 100 ms, far within the idle timeout, until the server ends it.
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: ";
  std::size_t sent = 0;
  const bool ended = Eventually(
      [&] {
        const char byte = sent < head.size() ? head[sent] : 'x';
        if (::send(trickling, &byte, 1, MSG_NOSIGNAL) == 1) ++sent;
        std::this_thread::sleep_for(90ms);
        return EndedByServer(trickling) && EndedByServer(silent);
      },
      120s);
  EXPECT_TRUE(ended) << "a slow head kept its connection after " << sent << " bytes";
  EXPECT_EQ(server.counts().closedSlow, 2u);
  EXPECT_TRUE(Eventually([&] { return server.counts().open == 0; }));
  // A request that brings its head in time is answered as ever, on a fresh connection.
  EXPECT_EQ(quon_test::HttpRequest(port, "GET", "/").status, 200);
  ::close(silent);
  ::close(trickling);
}

}  // namespace
