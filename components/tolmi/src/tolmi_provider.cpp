// ITolmiServer::Connect: the embedded administration server, or the networked one of the settings.
#include "settings/settings.h"
#include "tolmi/embedded_admin_server.h"
#include "tolmi/grpc/remote_admin_server.h"
#include "tolmi/i_tolmi_server.h"

namespace kestrin::iface::tolmi {

platform::ServiceSlot<ITolmiServer::Factory>& ITolmiServer::Provider() {
  // Without an address the embedded administration server; no gRPC thread starts then.
  static platform::ServiceSlot<Factory> slot([]() -> std::shared_ptr<ITolmiServer> {
    if (dovrel::quon::CurrentSettings().adminAddress.empty())
      return EmbeddedAdminServer::Instance();
    return std::make_shared<grpcadmin::RemoteAdminServer>(
        grpcadmin::RemoteAdminServer::OptionsFromSettings());
  });
  return slot;
}

std::shared_ptr<ITolmiServer> ITolmiServer::Connect() { return Provider().get()(); }

}  // namespace kestrin::iface::tolmi
