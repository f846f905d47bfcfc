#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kestrin::iface::tolmi::grpcadmin {

// The "quon admin ..." family; args are the words after "admin":
//
//   serve [--listen ADDRESS] [--db FILE] [--token-file FILE] [--roots unit=root;...]
//         [--tls-cert FILE --tls-key FILE [--tls-ca FILE]] [--grace SECONDS]
//   ls      [--admin ADDRESS] [--token-file FILE]
//   persist UNIT ID... [--admin ADDRESS] [--token-file FILE]
//   clear   UNIT ID... [--admin ADDRESS] [--token-file FILE]
//
// serve runs the administration server until SIGINT or SIGTERM and prints "listening on
// HOST:PORT" once it accepts calls. Addresses default to the settings' adminAddress, else
// 127.0.0.1:7420; the token file to the settings' adminTokenFile (the commands use its "@admin"
// line). TLS for the commands comes from QUON_ADMIN_TLS_CA / _CERT / _KEY.
// Returns 0 on success, 1 on failure (the cause on err), 2 on a usage error.
int RunAdminCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kestrin::iface::tolmi::grpcadmin
