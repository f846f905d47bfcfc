#pragma once

#include <memory>
#include <string>

#include "tolmi/i_tolmi_server.h"

namespace kestrin::iface::tolmi::grpcadmin {

// The unit side of the networked administration server: what ITolmiServer::Connect returns when
// the settings name an administration server (adminAddress).
//
// registerClient registers the unit under its RIP unit id, with the token of that id from the
// settings' adminTokenFile (when set), and opens the session on which the administration server
// calls the unit's ITolmiClient face (held weakly). It throws std::runtime_error naming the unit,
// the address and the cause when the administration server refuses the unit or does not answer
// within 10 s. The connection it returns reconnects by itself after a lost connection and tells
// its bitmap list again; its remote operations throw std::runtime_error (NoSuchBitmap for a
// bitmap the owning unit does not have) and have deadlines.
//
// TLS: QUON_ADMIN_TLS_CA names the authority of the administration server's certificate;
// QUON_ADMIN_TLS_CERT and QUON_ADMIN_TLS_KEY the unit's own certificate, if it needs one.
//
// Thread-safe; starts no thread until registerClient.
class RemoteAdminServer : public ITolmiServer {
 public:
  struct Options {
    std::string address;
    std::string tokenFile;
    std::string tlsCa;
    std::string tlsCert;
    std::string tlsKey;
  };

  // The options of the settings in force and the QUON_ADMIN_TLS_* variables.
  static Options OptionsFromSettings();

  explicit RemoteAdminServer(Options options);
  RemoteAdminServer(const RemoteAdminServer&) = delete;
  RemoteAdminServer& operator=(const RemoteAdminServer&) = delete;

  std::shared_ptr<ITolmiConnection> registerClient(const std::string& ripUnitId,
                                                   std::shared_ptr<ITolmiClient> client) override;

 private:
  const Options options_;
};

}  // namespace kestrin::iface::tolmi::grpcadmin
