#pragma once

#include <map>
#include <memory>
#include <string>

#include "commands/admin_client.h"
#include "http/http_server.h"

namespace kestrin::admin {

// What the pages of the administration server need.
struct AdminPagesOptions {
  std::string httpAddress;    // where the pages listen, e.g. 127.0.0.1:9419
  std::string httpTokenFile;  // the bearer token's file; empty: loopback only
  // What slow or many clients of the pages may hold.
  dovrel::quon::http::ConnectionLimits httpLimits;
  // The status page of each unit, by RIP unit id ("rip1=http://host:9420/;rip2=..."), linked
  // from the units' rows. Only http and https addresses.
  std::string unitPages;
  std::string adminAddress;  // the administration server itself, as `quon admin ls` asks it
  std::string adminToken;    // the "@admin" token when the server has a token file
  TlsFiles tls;              // as for `quon admin ls`
};

// The read-only pages of the administration server, over HTTP:
//   /         the units: their state (connected, disconnected, leaving), their bitmaps, the
//             persistent ones, those attached by other units, and links to the units' pages
//   /metrics  the same as Prometheus metrics (quon_admin_*)
// Each page asks the administration server for its list (one List call). Thread-safe.
class AdminPages {
 public:
  // Throws std::runtime_error for a malformed --unit-pages or an address it cannot listen on.
  explicit AdminPages(const AdminPagesOptions& options);
  AdminPages(const AdminPages&) = delete;
  AdminPages& operator=(const AdminPages&) = delete;

  const std::string& address() const { return server_->address(); }

 private:
  dovrel::quon::http::Response answer(const dovrel::quon::http::Request& request);

  std::map<std::string, std::string> unitPages_;
  AdminClient client_;
  std::unique_ptr<dovrel::quon::http::Server> server_;  // last: it stops before the rest goes
};

// "rip1=http://a:9420/;rip2=https://b/" as a map; throws std::runtime_error for a pair that is
// not unit=address or an address that is not http(s).
std::map<std::string, std::string> ParseUnitPages(const std::string& text);

}  // namespace kestrin::admin
