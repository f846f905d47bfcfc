#pragma once

#include <functional>
#include <memory>

#include "interfaces/service_slot.h"

namespace kestrin::dovrel::quon {

// A system-wide named mutex, held while the object lives. Within one process every holder of
// the same name shares the hold; the operating system gives it up if the process dies.
class IScopedNamedMutex {
 public:
  using Factory = std::function<std::shared_ptr<IScopedNamedMutex>(const char* name)>;

  // Takes the mutex. Throws std::runtime_error naming the process that holds it when another
  // process does (it never waits for it). Replaceable through Provider().
  static std::shared_ptr<IScopedNamedMutex> CreateScopedNamedMutex(const char* name);
  static platform::ServiceSlot<Factory>& Provider();

  virtual ~IScopedNamedMutex() = default;
};

}  // namespace kestrin::dovrel::quon
