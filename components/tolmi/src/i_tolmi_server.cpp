// ITolmiServer::Connect: the embedded administration server, or the networked one of the settings.
#include <stdexcept>

#include "settings/settings.h"
#include "tolmi/embedded_admin_server.h"
#include "tolmi/i_tolmi_server.h"
#if QUON_NETWORKED_ADMIN
#include "tolmi/grpc/remote_admin_server.h"
#endif

namespace kestrin::iface::tolmi {

platform::ServiceSlot<ITolmiServer::Factory>& ITolmiServer::Provider() {
  // Without an address the embedded administration server; no gRPC thread starts then.
  static platform::ServiceSlot<Factory> slot([]() -> std::shared_ptr<ITolmiServer> {
    const std::string address = dovrel::quon::CurrentSettings().adminAddress;
    if (address.empty()) return EmbeddedAdminServer::Instance();
#if QUON_NETWORKED_ADMIN
    return std::make_shared<grpcadmin::RemoteAdminServer>(
        grpcadmin::RemoteAdminServer::OptionsFromSettings());
#else
    throw std::runtime_error("cannot connect to the administration server " + address +
                             ": this build of quon has the embedded administration server only");
#endif
  });
  return slot;
}

std::shared_ptr<ITolmiServer> ITolmiServer::Connect() { return Provider().get()(); }

}  // namespace kestrin::iface::tolmi
