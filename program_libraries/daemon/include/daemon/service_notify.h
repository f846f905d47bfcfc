#pragma once

#include <string>

namespace kestrin::dovrel::quon::daemon {

// Tells the service manager (systemd, or any supervisor that sets NOTIFY_SOCKET) how the service
// is doing, through sd_notify. Without NOTIFY_SOCKET each call does nothing. `status` is one line
// that `systemctl status` shows. Thread-safe. Each returns false when the message could not be
// sent (the supervisor is gone); the service goes on either way.

// The service is up: for a unit, after its file recovery has finished.
bool NotifyReady(const std::string& status);
// The service has begun to reload its configuration (systemd holds further jobs of the unit
// until the next NotifyReady).
bool NotifyReloading(const std::string& status);
// The service has begun its orderly stop.
bool NotifyStopping(const std::string& status);
bool NotifyStatus(const std::string& status);

}  // namespace kestrin::dovrel::quon::daemon
