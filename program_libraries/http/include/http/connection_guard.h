#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "interfaces/thread_annotations.h"

namespace kestrin::dovrel::quon::http {

// How many connections an HTTP server holds and how long a request may take to arrive. A slow
// or silent client (one that opens connections and sends its request a byte at a time, or never)
// can hold no more than its share, and no share for long.
struct ConnectionLimits {
  // Open connections at most.
  unsigned maxConnections = 256;
  // Open connections from one client address at most (an IPv6 client: from its /64 network).
  unsigned maxPerAddress = 16;
  // A connection must bring its request head (request line and headers) within this time of
  // being opened or of its previous answer, and is closed when it does not, however steadily it
  // trickles bytes.
  std::chrono::seconds headerTimeout{5};

  bool operator==(const ConnectionLimits&) const = default;
};

// What the guard did since it started: the counts a test or an operator checks.
struct ConnectionCounts {
  std::uint64_t open = 0;            // connections the server holds now (closed() not yet come)
  std::uint64_t accepted = 0;        // connections admitted in all
  std::uint64_t evicted = 0;         // closed to make room for a newer one (see admit)
  std::uint64_t refusedFull = 0;     // closed at once: maxConnections were busy answering
  std::uint64_t refusedAddress = 0;  // closed at once: maxPerAddress of its address were busy
  std::uint64_t closedSlow = 0;      // closed because the request head missed its deadline
};

// The admission and the request-head deadline of the connections of one server. The server asks
// admit() for each accepted connection before it keeps it, then tells opened(), answered()
// (a request's answer is queued), idle() (the answer went out; the connection waits for the
// next request) and closed(). A thread of the guard's own shuts down, with shutdown(2), every
// connection whose request head is overdue; the server then sees the end of the connection and
// closes it as it closes any other.
//
// When a bound is reached, a new connection takes the place of the one that has waited longest
// for its request head (of its address for maxPerAddress, of all for maxConnections), which is
// shut down: a client sends its head at once, so the one waiting longest is the slowest, and a
// flood of slow connections, from any address, cannot keep a new request out. Only when every
// connection in the way is being answered is the new one refused.
//
// Invariant: every connection between opened() and closed() is in `connections_`, and only
// those, with a duplicate of its descriptor that the guard closes in closed(): a shutdown by the
// guard reaches that connection's socket and never another file, whenever the server closes its
// own descriptor. The live counts (`live_`, `perAddress_`) count the connections not shut down
// by the guard. (A connection whose descriptor could not be duplicated is held to the bounds but
// is neither evicted nor closed at its deadline.)
//
// Thread-safe: any thread may call any operation; setLimits applies to the connections that are
// open as well as to new ones. The server calls admit() and opened() of one connection before
// it admits the next.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(ConnectionLimits limits);
  ~ConnectionGuard();  // stops the thread
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Whether a connection from `address` may be kept: below the bounds, or once the connection
  // in the way that has waited longest for its head is shut down. A refusal is counted.
  bool admit(const sockaddr* address, socklen_t length) EXCLUDES(mutex_);
  // An admitted connection, by the server's handle for it, with its socket; its head's deadline
  // starts now.
  void opened(const void* connection, int fd, const sockaddr* address, socklen_t length)
      EXCLUDES(mutex_);
  void answered(const void* connection) EXCLUDES(mutex_);
  void idle(const void* connection) EXCLUDES(mutex_);
  void closed(const void* connection) EXCLUDES(mutex_);

  void setLimits(ConnectionLimits limits) EXCLUDES(mutex_);
  ConnectionLimits limits() const EXCLUDES(mutex_);
  ConnectionCounts counts() const EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    int fd;  // the guard's own descriptor of the socket; -1 when none
    std::string addressKey;
    Clock::time_point waitingSince;  // when its request head began to be awaited
    bool waiting;                    // no request of it is being answered
    bool shutDown = false;           // shut down by the guard; closed() is still to come
  };

  // The key of an address for maxPerAddress: an IPv4 address (also one mapped into IPv6), the
  // /64 network of another IPv6 address.
  static std::string AddressKey(const sockaddr* address, socklen_t length);
  // Shuts the connection down and takes it out of the live counts.
  void shutDownConnection(Connection& connection) REQUIRES(mutex_);
  // Shuts down the live connection (of `addressKey`, or of any address when it is null) that has
  // waited longest for its request head; false when none waits.
  bool evictLongestWaiting(const std::string* addressKey) REQUIRES(mutex_);
  // Shuts down the overdue connections; the time of the next deadline, or none.
  Clock::time_point shutDownOverdue(Clock::time_point now) REQUIRES(mutex_);
  void watch() EXCLUDES(mutex_);

  mutable Mutex mutex_;
  CondVar changed_;
  ConnectionLimits limits_ GUARDED_BY(mutex_);
  std::map<const void*, Connection> connections_ GUARDED_BY(mutex_);
  std::size_t live_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, unsigned> perAddress_ GUARDED_BY(mutex_);  // live ones; no zero counts
  ConnectionCounts counts_ GUARDED_BY(mutex_);
  Clock::time_point nextCheck_ GUARDED_BY(mutex_) = Clock::time_point::max();
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread watcher_;  // last: it starts once the rest is in place
};

}  // namespace kestrin::dovrel::quon::http
