// The HTTP server's connection limits: a slowloris of a thousand connections, half-open requests
// and trickled ones, from one address or from many, locks no other client out, and no slow
// request keeps its place past the deadline of its head. Clients come from addresses of
// 127.0.0.0/8 (loopback only).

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
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "http/connection_guard.h"
#include "http/http_server.h"
#include "testing/http_get.h"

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

// A client address, as the server sees it.
struct Client {
  sockaddr_storage address{};
  socklen_t length = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&address); }
};

Client V4(const char* text) {
  Client client;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&client.address);
  in4->sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &in4->sin_addr);
  client.length = sizeof(sockaddr_in);
  return client;
}

Client V6(const char* text) {
  Client client;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&client.address);
  in6->sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, text, &in6->sin6_addr);
  client.length = sizeof(sockaddr_in6);
  return client;
}

// The guard's bookkeeping with socket pairs for connections: the server's end is what the guard
// duplicates and shuts down, the client's end sees it.
class ConnectionGuardTest : public ::testing::Test {
 protected:
  ~ConnectionGuardTest() override {
    for (std::size_t i = 0; i < ends_.size(); ++i) {
      guard_.closed(&ends_[i]);
      ::close(ends_[i].server);
      ::close(ends_[i].client);
    }
  }
  // Admits and opens a connection from `client`; its index, or -1 when it was refused.
  int open(const Client& client) {
    if (!guard_.admit(client.sa(), client.length)) return -1;
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ends_.push_back({pair[0], pair[1]});
    guard_.opened(&ends_.back(), pair[0], client.sa(), client.length);
    return static_cast<int>(ends_.size()) - 1;
  }
  bool ended(int index) const { return EndedByServer(ends_.at(index).client); }
  void answering(int index) { guard_.answered(&ends_.at(index)); }

  struct Ends {
    int server;
    int client;
  };
  ConnectionGuard guard_{{4, 2, 3600s}};
  std::deque<Ends> ends_;  // stable addresses: the guard's handles
};

TEST_F(ConnectionGuardTest, ANewConnectionTakesThePlaceOfTheLongestWaitingOrIsRefused) {
  // One address, given as IPv4 and as IPv4 mapped into IPv6; one /64 network of IPv6.
  const Client first = V4("192.0.2.1"), firstMapped = V6("::ffff:192.0.2.1");
  const Client net = V6("2001:db8:1:2::1"), sameNet = V6("2001:db8:1:2:ffff::9");
  const Client otherNet = V6("2001:db8:1:3::1");
  const int a1 = open(first), a2 = open(firstMapped);
  ASSERT_GE(a1, 0);
  ASSERT_GE(a2, 0);
  // A third from the address takes the place of the one that has waited longest for its head.
  const int a3 = open(first);
  ASSERT_GE(a3, 0);
  EXPECT_TRUE(ended(a1));
  EXPECT_FALSE(ended(a2));
  // While the address's two are being answered, a fourth is refused.
  answering(a2);
  answering(a3);
  EXPECT_EQ(open(first), -1);
  // The /64 network shares a bound; four are live in all.
  const int n1 = open(net), n2 = open(sameNet);
  ASSERT_GE(n1, 0);
  ASSERT_GE(n2, 0);
  // The bound in all: the longest waiting of any address goes (n1; a2 and a3 are answered).
  const int o1 = open(otherNet);
  ASSERT_GE(o1, 0);
  EXPECT_TRUE(ended(n1));
  EXPECT_FALSE(ended(n2) || ended(a2) || ended(a3));
  answering(n2);
  answering(o1);
  EXPECT_EQ(open(V4("198.51.100.7")), -1);  // every live one is being answered
  ConnectionCounts counts = guard_.counts();
  EXPECT_EQ(counts.accepted, 6u);
  EXPECT_EQ(counts.evicted, 2u);
  EXPECT_EQ(counts.refusedAddress, 1u);
  EXPECT_EQ(counts.refusedFull, 1u);
  EXPECT_EQ(counts.open, 6u);  // the two shut down are held until the server closes them
  // A reload raises the bounds for the open connections too.
  guard_.setLimits({8, 3, 3600s});
  EXPECT_GE(open(first), 0);
  EXPECT_FALSE(ended(a2) || ended(a3));
}

// A thousand connections, each with a request head that never ends, from the scraper's own
// address or from ten others: each address keeps its sixteen (the newest), the rest are closed,
// and a scrape is answered beside them.
TEST(ConnectionLimitsTest, AThousandSlowConnectionsLockNobodyOut) {
  constexpr int kSlow = 1000;
  if (!RoomForDescriptors(kSlow)) GTEST_SKIP() << "the descriptor limit is below " << 2 * kSlow;
  struct Case {
    const char* what;
    int addresses;  // 1: 127.0.0.1, the scraper's own; else 127.0.0.2 and on
    unsigned maxConnections;
    unsigned held;
  };
  for (const Case& c : std::vector<Case>{{"from the scraper's address", 1, 256, 16},
                                         {"from ten addresses", 10, 256, 160},
                                         {"from ten addresses, 64 in all", 10, 64, 64}}) {
    SCOPED_TRACE(c.what);
    ConnectionLimits limits;  // the defaults but a head's deadline that the test cannot reach
    limits.maxConnections = c.maxConnections;
    limits.headerTimeout = 3600s;
    Server server = MetricsServer(limits);
    const int port = PortOf(server);
    std::vector<int> slow;
    const std::string halfAHead = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (int i = 0; i < kSlow; ++i) {
      const int fd = Connect(
          c.addresses == 1 ? "127.0.0.1" : "127.0.0." + std::to_string(i % c.addresses + 2), port);
      ASSERT_GE(fd, 0) << "connection " << i;
      (void)::send(fd, halfAHead.data(), halfAHead.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      slow.push_back(fd);
    }
    const auto heldByClients = [&] {
      int held = 0;
      for (int fd : slow) held += EndedByServer(fd) ? 0 : 1;
      return held;
    };
    ASSERT_TRUE(Eventually([&] {
      return server.counts().accepted == static_cast<unsigned>(kSlow) &&
             server.counts().open == c.held && heldByClients() == static_cast<int>(c.held);
    })) << "open "
        << server.counts().open << ", held " << heldByClients();
    EXPECT_EQ(server.counts().evicted, kSlow - c.held);
    EXPECT_EQ(server.counts().refusedAddress + server.counts().refusedFull, 0u);

    const auto start = std::chrono::steady_clock::now();
    const quon_test::HttpAnswer scrape = quon_test::HttpRequest(port, "GET", "/metrics");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(scrape.status, 200);
    EXPECT_EQ(scrape.body, "quon_up 1\n");
    std::printf("a scrape beside %d slow connections %s (%u held) took %lld ms\n", kSlow, c.what,
                c.held, static_cast<long long>(took.count()));
    // The scrape took the place of one slow connection where the bounds were reached.
    const int displaced = c.addresses == 1 || c.held == c.maxConnections ? 1 : 0;
    EXPECT_TRUE(
        Eventually([&] { return heldByClients() == static_cast<int>(c.held) - displaced; }));
    EXPECT_EQ(server.counts().refusedAddress + server.counts().refusedFull, 0u);
    for (int fd : slow) ::close(fd);
  }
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
