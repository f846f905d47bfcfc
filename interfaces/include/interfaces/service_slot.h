#pragma once

#include <utility>

#include "interfaces/thread_annotations.h"

namespace kestrin::platform {

// One process-wide slot that holds the implementation behind a static accessor of an outside
// service (a factory function or a service object). The accessor asks the slot for the current
// value on every call; a test or an embedding program puts its own value in place with
// ScopedOverride, which gives the previous one back when it ends.
//
// Each component defines its slots as function-local statics in its own .cpp file, so there is
// exactly one slot per accessor in the process, whichever library calls it.
// Thread-safe: get and exchange may be called from any thread at any time.
template <typename Value>
class ServiceSlot {
 public:
  explicit ServiceSlot(Value initial) : value_(std::move(initial)) {}
  ServiceSlot(const ServiceSlot&) = delete;
  ServiceSlot& operator=(const ServiceSlot&) = delete;

  // A copy of the current value.
  Value get() const {
    dovrel::quon::Locked lock(mutex_);
    return value_;
  }

  // Puts next in place and returns the value it replaces.
  Value exchange(Value next) {
    dovrel::quon::Locked lock(mutex_);
    std::swap(value_, next);
    return next;
  }

 private:
  mutable dovrel::quon::Mutex mutex_;
  Value value_ GUARDED_BY(mutex_);
};

// Replaces the value of a slot for the lifetime of this object, then restores the previous one.
// Overrides nest: end them in the reverse order of their start.
template <typename Value>
class ScopedOverride {
 public:
  ScopedOverride(ServiceSlot<Value>& slot, Value replacement)
      : slot_(slot), previous_(slot.exchange(std::move(replacement))) {}
  ~ScopedOverride() { slot_.exchange(std::move(previous_)); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  ServiceSlot<Value>& slot_;
  Value previous_;
};

}  // namespace kestrin::platform
