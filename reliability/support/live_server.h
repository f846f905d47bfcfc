#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "interfaces/thread_annotations.h"
#include "quon/unit_owner.h"
#include "quon_admin/quon_admin.h"
#include "quoni/i_quon.h"
#include "quoni/records.h"
#include "settings/settings.h"

namespace kestrin::reliability {

// Settings for a server of the system tests under `root`: the store in root/store, lock files in
// root/run, its own shared-memory segment (named after both) of `sharedMemorySize` bytes, and no
// syncs (a killed process needs none; only a power loss would).
dovrel::quon::Settings SystemTestSettings(const std::string& root, const std::string& ripUnitId,
                                          std::int64_t sharedMemorySize = std::int64_t{64} << 20);

// The shared memory the server's windows hold, as a status copy recorded it. The field is
// annotated as guarded by the handles' lock, which guards the server's count, not the copy.
int MemoryInUse(const dovrel::quon::QuonAdmin::Status& status) NO_THREAD_SAFETY_ANALYSIS;

// A server on its real services (store directory, file manager, shared memory, embedded
// administration server), started and ended by a UnitOwner, with the server's internals at hand
// (admin()). The constructor returns once the recovery callback has run; stop() ends it in
// order.
//
// Uses the settings in force (install them first, for example with ScopedSettings, and keep
// them while the server lives). One per process at a time. Construct, stop and destroy on one
// control thread; admin(), quon() and address() may be used from any thread meanwhile.
class LiveServer {
 public:
  explicit LiveServer(std::chrono::seconds timeout = std::chrono::seconds(120));
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // The orderly end: disconnect (waits for its callback, so every task posted before it has
  // run), unregister and shut the file manager down. Throws std::runtime_error when the
  // disconnect does not complete within the timeout. Does nothing once it has completed.
  void stop();

  dovrel::quon::QuonAdmin& admin() { return *admin_; }
  iface::quoni::IQuon& quon() { return *admin_; }
  // True when the file manager found the marker of a run that did not end in order.
  bool recoveredWithValidation() const { return owner_.recoveryValidated(); }
  // The client's address of a block of the shared bitmap memory.
  std::uint8_t* address(const iface::quoni::BitmapData& data) const;

 private:
  std::shared_ptr<dovrel::quon::QuonAdmin> admin_;
  dovrel::quon::UnitOwner owner_;
};

}  // namespace kestrin::reliability
