#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "http/connection_guard.h"
#include "http/token_file.h"  // ReadTokenFile, for the token of ListenOptions

struct MHD_Daemon;

namespace kestrin::dovrel::quon::http {

struct Request {
  std::string method;  // GET or HEAD; the server answers other methods itself (405)
  std::string path;    // without the query
  std::map<std::string, std::string> query = {};  // its arguments, decoded (the last of a name)
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

// Where a server listens and who may ask it.
struct ListenOptions {
  std::string address;  // "127.0.0.1:9420", "[::1]:9420", "localhost:9420"; port 0: any free one
  // A bearer token: every request must then carry "Authorization: Bearer <token>" (compared in
  // constant time). Without one the server listens on loopback addresses only.
  std::optional<std::string> token;
  ConnectionLimits limits;  // checked before the token: a client without one is held to them too
};

// True for 127.0.0.0/8, ::1 and localhost.
bool IsLoopbackHost(const std::string& host);

// A small HTTP/1.1 server (libmicrohttpd) for read-only pages: GET and HEAD only. Its connections
// are held to the limits (ConnectionLimits: a bound in all, a bound per client address, a
// deadline for each request head) and each is closed after 10 s without traffic, so slow or
// silent clients can neither fill it nor keep a place in it. The handler runs on the server's
// thread, one request at a time. Responses carry no-store caching and a content security policy
// that allows images from the server only.
// Thread-safe: construct and destroy on one thread; setLimits and counts from any thread; the
// handler must be thread-safe with the constructing thread.
class Server {
 public:
  // Throws std::runtime_error naming the address for a malformed or non-loopback address
  // without a token, or when it cannot listen.
  Server(const ListenOptions& options, Handler handler);
  ~Server();  // stops: waits for the request being answered, refuses the rest
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // host:port as listened on (the port resolved when 0 was asked for).
  const std::string& address() const { return address_; }

  // New limits, for the connections that are open as well as for new ones.
  void setLimits(const ConnectionLimits& limits);
  ConnectionLimits limits() const;
  ConnectionCounts counts() const;

  struct Context;  // what the request callback sees (http_server.cpp)

 private:
  std::unique_ptr<Context> context_;
  MHD_Daemon* daemon_ = nullptr;
  std::string address_;
};

}  // namespace kestrin::dovrel::quon::http
