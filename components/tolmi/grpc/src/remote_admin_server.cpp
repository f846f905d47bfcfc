/*
 * Turns the settings into the options of a UnitLink and starts one link for each registration. The
 * unit id is checked first, and the token file is read again at each registration, so a changed
 * token counts from the next one.
 */
#include "tolmi/grpc/remote_admin_server.h"

#include "admin_protocol/token_file.h"
#include "admin_protocol/wire.h"
#include "grpc_connection.h"
#include "settings/settings.h"

namespace kestrin::iface::tolmi::grpcadmin {
using admin::CheckUnitId;
using admin::TlsFiles;
using admin::TokenFile;

RemoteAdminServer::Options RemoteAdminServer::OptionsFromSettings() {
  dovrel::quon::Settings settings = dovrel::quon::CurrentSettings();
  TlsFiles tls = TlsFiles::FromEnvironment();
  return Options{settings.adminAddress, settings.adminTokenFile, tls.ca, tls.cert, tls.key};
}

RemoteAdminServer::RemoteAdminServer(Options options) : options_(std::move(options)) {}

std::shared_ptr<ITolmiConnection> RemoteAdminServer::registerClient(
    const std::string& ripUnitId, std::shared_ptr<ITolmiClient> client) {
  CheckUnitId(ripUnitId, "RIP unit id");
  UnitLink::Options link;
  link.address = options_.address;
  link.ripUnitId = ripUnitId;
  if (!options_.tokenFile.empty())
    link.token = TokenFile::Load(options_.tokenFile).tokenOf(ripUnitId);
  // TlsFiles is filled by position as certificate, key, authority, while Options begins with the
  // authority.
  link.tls = TlsFiles{options_.tlsCert, options_.tlsKey, options_.tlsCa};
  return std::make_shared<GrpcConnection>(UnitLink::Start(std::move(link), client));
}

}  // namespace kestrin::iface::tolmi::grpcadmin
