#pragma once

#include <functional>
#include <memory>

#include "interfaces/service_slot.h"

namespace kestrin::dovrel::quon {

// A system-wide named mutex, held while the object lives. Within one process every holder of
// the same name shares the hold, which ends when the last holder goes; the operating system
// gives it up if the process dies. The default implementation locks the file
// "<runtimeDirectory>/<name>.lock" (the runtime directory of the settings in force, created with
// mode 0700 when missing) and records the holder's pid and program name in it.
// Thread-safe: holders may be created and dropped on any thread.
class IScopedNamedMutex {
 public:
  using Factory = std::function<std::shared_ptr<IScopedNamedMutex>(const char* name)>;

  // Takes the mutex. Throws std::runtime_error naming the mutex, its lock file and the process
  // that holds it when another process does (it never waits for it); std::runtime_error too for a
  // runtime directory or lock file that is a symbolic link or another user's;
  // std::invalid_argument for a name that is not a plain file name. Replaceable through
  // Provider().
  static std::shared_ptr<IScopedNamedMutex> CreateScopedNamedMutex(const char* name);
  static platform::ServiceSlot<Factory>& Provider();

  virtual ~IScopedNamedMutex() = default;
};

}  // namespace kestrin::dovrel::quon
