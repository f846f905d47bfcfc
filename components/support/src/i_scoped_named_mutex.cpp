/*
 * Creates named mutexes through the factory held in a slot; the initial factory rejects a null
 * name and asks the process-wide lock table.
 */
#include "support/i_scoped_named_mutex.h"

#include <stdexcept>

#include "process_lock_table.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon {

platform::ServiceSlot<IScopedNamedMutex::Factory>& IScopedNamedMutex::Provider() {
  static platform::ServiceSlot<Factory> slot([](const char* name) {
    if (name == nullptr) throw std::invalid_argument("The named mutex has no name");
    // The runtime directory is looked up on each call, not once when the slot is built.
    return ProcessLockTable::Instance().acquire(CurrentSettings().runtimeDirectory, name);
  });
  return slot;
}

std::shared_ptr<IScopedNamedMutex> IScopedNamedMutex::CreateScopedNamedMutex(const char* name) {
  return Provider().get()(name);
}

}  // namespace kestrin::dovrel::quon
