/*
 * Bounds the connections of a server and shuts down those whose request head is late. The server's
 * calls move a connection from opened() through answered() and idle(), repeatedly, to closed(),
 * while the watcher thread sleeps until nextCheck_, the earliest deadline it knows. Both sides
 * share the connection map, the live counts and nextCheck_ under one mutex. A shutdown by the
 * guard lowers the live counts at once, but the entry stays in the map until the server reports
 * closed().
 */
#include "http/connection_guard.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kestrin::dovrel::quon::http {

ConnectionGuard::ConnectionGuard(ConnectionLimits limits)
    : limits_(limits), watcher_([this] { watch(); }) {}

// The lock is released before the join because watch() needs the mutex to see stopping_ and
// return. Once the thread has ended, the descriptors still held here are the guard's duplicates,
// so closing them leaves the server's own untouched.
ConnectionGuard::~ConnectionGuard() {
  {
    Locked lock(mutex_);
    stopping_ = true;
  }
  changed_.notifyAll();
  watcher_.join();
  for (const auto& [handle, connection] : connections_) {
    if (connection.fd >= 0) ::close(connection.fd);
  }
}

std::string ConnectionGuard::AddressKey(const sockaddr* address, socklen_t length) {
  if (address != nullptr && address->sa_family == AF_INET &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&in4->sin_addr), 4);
  }
  if (address != nullptr && address->sa_family == AF_INET6 &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
      return std::string("4") + std::string(reinterpret_cast<const char*>(bytes + 12), 4);
    }
    return std::string("6") + std::string(reinterpret_cast<const char*>(bytes), 8);
  }
  return "?";  // no address of either family: all such clients share one
}

// Admission only makes room; opened() does the counting, so two admissions in a row would both see
// the same free place. The address bound comes first, since an eviction there also lowers live_
// and may already satisfy the bound on all connections.
bool ConnectionGuard::admit(const sockaddr* address, socklen_t length) {
  const std::string key = AddressKey(address, length);
  Locked lock(mutex_);
  const auto found = perAddress_.find(key);
  if (found != perAddress_.end() && found->second >= limits_.maxPerAddress &&
      !evictLongestWaiting(&key)) {
    ++counts_.refusedAddress;
    return false;
  }
  if (live_ >= limits_.maxConnections && !evictLongestWaiting(nullptr)) {
    ++counts_.refusedFull;
    return false;
  }
  return true;
}

void ConnectionGuard::shutDownConnection(Connection& connection) {
  ::shutdown(connection.fd, SHUT_RDWR);
  // The mark keeps closed() from lowering the counts a second time and keeps later scans from
  // choosing this connection again.
  connection.shutDown = true;
  --live_;
  const auto count = perAddress_.find(connection.addressKey);
  if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
}

bool ConnectionGuard::evictLongestWaiting(const std::string* addressKey) {
  Connection* longest = nullptr;
  for (auto& [handle, connection] : connections_) {
    // Without a descriptor there is nothing to shut down, so choosing such a connection would free
    // a place in the counts only.
    if (!connection.waiting || connection.shutDown || connection.fd < 0) continue;
    if (addressKey != nullptr && connection.addressKey != *addressKey) continue;
    if (longest == nullptr || connection.waitingSince < longest->waitingSince) {
      longest = &connection;
    }
  }
  if (longest == nullptr) return false;
  shutDownConnection(*longest);
  ++counts_.evicted;
  return true;
}

void ConnectionGuard::opened(const void* connection, int fd, const sockaddr* address,
                             socklen_t length) {
  // A descriptor of the guard's own for the socket: it stays open until closed(), whenever the
  // server closes its own.
  const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // The entry is made before the lock is taken, which keeps the descriptor call out of the
  // critical section. A failed duplication leaves -1 here, and the connection is still counted.
  Connection entry{own, AddressKey(address, length), Clock::now(), true};
  bool sooner = false;
  {
    Locked lock(mutex_);
    ++perAddress_[entry.addressKey];
    ++live_;
    ++counts_.accepted;
    const Clock::time_point deadline = entry.waitingSince + limits_.headerTimeout;
    connections_.insert_or_assign(connection, std::move(entry));
    counts_.open = connections_.size();
    // The watcher needs waking only for a deadline before the one it sleeps towards. If it sleeps
    // until 105 s, a new deadline at 107 s is found when it next scans.
    sooner = deadline < nextCheck_;
    if (sooner) nextCheck_ = deadline;
  }
  if (sooner) changed_.notifyAll();
}

void ConnectionGuard::answered(const void* connection) {
  Locked lock(mutex_);
  const auto found = connections_.find(connection);
  if (found != connections_.end()) found->second.waiting = false;
}

void ConnectionGuard::idle(const void* connection) {
  bool sooner = false;
  {
    Locked lock(mutex_);
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    found->second.waiting = true;
    // The wait starts afresh after each answer, so a long-lived connection gets the full header
    // timeout for every request.
    found->second.waitingSince = Clock::now();
    const Clock::time_point deadline = found->second.waitingSince + limits_.headerTimeout;
    sooner = deadline < nextCheck_;
    if (sooner) nextCheck_ = deadline;
  }
  if (sooner) changed_.notifyAll();
}

void ConnectionGuard::closed(const void* connection) {
  Locked lock(mutex_);
  const auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  // A connection shut down by the guard has already left the live counts; lowering them again
  // would wrap the unsigned live_ below zero or take a place from another connection.
  if (!found->second.shutDown) {
    --live_;
    const auto count = perAddress_.find(found->second.addressKey);
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
  }
  if (found->second.fd >= 0) ::close(found->second.fd);
  connections_.erase(found);
  counts_.open = connections_.size();
}

void ConnectionGuard::setLimits(ConnectionLimits limits) {
  {
    Locked lock(mutex_);
    limits_ = limits;
    // The earliest possible time is below whatever the watcher planned, so its wait ends and it
    // recomputes every deadline with the new timeout.
    nextCheck_ = Clock::time_point::min();  // the deadlines of open connections move too
  }
  changed_.notifyAll();
}

ConnectionLimits ConnectionGuard::limits() const {
  Locked lock(mutex_);
  return limits_;
}

ConnectionCounts ConnectionGuard::counts() const {
  Locked lock(mutex_);
  return counts_;
}

ConnectionGuard::Clock::time_point ConnectionGuard::shutDownOverdue(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (auto& [handle, connection] : connections_) {
    if (!connection.waiting || connection.shutDown || connection.fd < 0) continue;
    const Clock::time_point deadline = connection.waitingSince + limits_.headerTimeout;
    // A deadline equal to now is overdue: with a wait begun at 100 s and a timeout of 5 s, the
    // connection is kept at 104 s and shut down at 105 s.
    if (deadline > now) {
      next = std::min(next, deadline);
      continue;
    }
    // The guard's own descriptor reaches this connection's socket and nothing else; the
    // server's poll then reports the end, and it closes the connection as any other.
    shutDownConnection(connection);
    ++counts_.closedSlow;
  }
  return next;
}

void ConnectionGuard::watch() {
  // With nothing awaited it still looks once an hour, so that no clock value overflows a wait.
  constexpr auto kLongestSleep = std::chrono::hours(1);
  Locked lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    nextCheck_ = std::min(shutDownOverdue(now), now + kLongestSleep);
    // The copy lets the wait tell a deadline moved forward by another thread from a spurious
    // wakeup. When the wait simply times out, the loop scans again.
    const Clock::time_point planned = nextCheck_;
    changed_.waitUntil(mutex_, planned,
                       [&]() REQUIRES(mutex_) { return stopping_ || nextCheck_ < planned; });
  }
}

}  // namespace kestrin::dovrel::quon::http
