/*
 * Builds sd_notify messages, which are assignments separated by newlines, and sends them. Each
 * public function adds a status text flattened by OneLine and returns the result of Send.
 */
#include "daemon/service_notify.h"

#include <systemd/sd-daemon.h>

namespace kestrin::dovrel::quon::daemon {
namespace {

// A status line may not break the message into further assignments.
std::string OneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

// sd_notify returns 0 when NOTIFY_SOCKET is unset, so running without a supervisor counts as
// success.
bool Send(const std::string& message) { return sd_notify(0, message.c_str()) >= 0; }

}  // namespace

bool NotifyReady(const std::string& status) { return Send("READY=1\nSTATUS=" + OneLine(status)); }

bool NotifyReloading(const std::string& status) {
  return Send("RELOADING=1\nSTATUS=" + OneLine(status));
}

bool NotifyStopping(const std::string& status) {
  return Send("STOPPING=1\nSTATUS=" + OneLine(status));
}

bool NotifyStatus(const std::string& status) { return Send("STATUS=" + OneLine(status)); }

}  // namespace kestrin::dovrel::quon::daemon
