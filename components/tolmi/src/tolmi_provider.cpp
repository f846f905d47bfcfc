#include "tolmi/embedded_admin_server.h"
#include "tolmi/i_tolmi_server.h"

namespace kestrin::iface::tolmi {

platform::ServiceSlot<ITolmiServer::Factory>& ITolmiServer::Provider() {
  static platform::ServiceSlot<Factory> slot(
      []() -> std::shared_ptr<ITolmiServer> { return EmbeddedAdminServer::Instance(); });
  return slot;
}

std::shared_ptr<ITolmiServer> ITolmiServer::Connect() { return Provider().get()(); }

}  // namespace kestrin::iface::tolmi
