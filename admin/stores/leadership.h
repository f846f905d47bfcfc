#pragma once

#include <cstdint>
#include <string>

namespace kestrin::admin {

// The leadership of an administration server that shares its store with standbys: whether it may
// answer now, and the fencing token that every request it forwards to a unit carries.
//
// The rule: a server answers a call (ls, persist, clear, the units' remote calls) and forwards a
// request only while proven() holds: it proved within the last part of its lease that the
// leadership is its own. A unit remembers the newest token it has seen and refuses older ones;
// a server told so by a unit is deposed() and stops.
//
// A server that shares its store with nobody (SQLite) has none: it always answers, with token 0.
// Implementations are thread-safe and never block.
class ILeadership {
 public:
  virtual bool proven() const = 0;
  // Constant while the leadership is held; the leadership key's create revision with etcd.
  virtual std::int64_t fencingToken() const = 0;
  // A unit has seen a newer leadership: this server is not the active one any more.
  virtual void deposed(const std::string& why) = 0;
  virtual ~ILeadership() = default;
};

}  // namespace kestrin::admin
