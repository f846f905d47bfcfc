#pragma once

namespace kestrin::iface {

// Something that the time service keeps a reference to while it waits for it.
class IReference {
 public:
  virtual ~IReference() = default;
};

}  // namespace kestrin::iface

namespace kestrin::tamsil::timeservice {

// Told by the time service when the time it waited for has come, or that the wait was cancelled.
// Both are called on the time service's thread, with no lock of the time service held.
class ITimeNotify : public iface::IReference {
 public:
  virtual void time_elapsed() = 0;
  virtual void cancelled() = 0;
};

}  // namespace kestrin::tamsil::timeservice
