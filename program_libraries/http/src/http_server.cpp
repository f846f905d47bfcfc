/*
 * Serves pages through libmicrohttpd, whose callbacks all receive the server's Context. OnAccept
 * asks the guard for a place, OnConnection registers the connection or removes it, OnRequest
 * checks method, body and token before it calls the handler, and OnCompleted starts the wait for
 * the next request head. Answers leave through Send, which adds the common headers and tells the
 * guard. The Context must exist before the daemon starts and until it has stopped, because the
 * callbacks run on the daemon's thread.
 */
#include "http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kestrin::dovrel::quon::http {
namespace {

// Seconds without traffic after which libmicrohttpd itself closes a connection. Trickling bytes
// postpone this timeout but not the guard's deadline for the request head.
constexpr unsigned kIdleSeconds = 10;

// Equal strings, in a time that depends on the expected token's length only.
bool SameToken(const std::string& given, const std::string& expected) {
  // The lengths enter the result first, so a mere prefix of the token fails: 3 bytes against 4
  // start with 3 ^ 4 = 7, and later steps only add bits. The loop has no early exit, which would
  // reveal how many leading bytes were right.
  std::size_t difference = given.size() ^ expected.size();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char byte = i < given.size() ? given[i] : '\0';
    difference |= static_cast<unsigned char>(byte ^ expected[i]);
  }
  return difference == 0;
}

struct Endpoint {
  std::string host;
  int port = 0;
  sockaddr_storage socket{};
};

// Splits at the last colon, so "[::1]:9420" gives the host "[::1]" and the port 9420. The host
// keeps its brackets in the result; only the copy for inet_pton loses them. An IPv6 address
// without brackets takes the IPv4 branch and is refused there.
Endpoint ParseAddress(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    throw std::runtime_error("HTTP address '" + address + "' is not host:port");
  }
  Endpoint endpoint;
  endpoint.host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // The order matters: std::stoi runs only on one to five digits, so it can neither throw nor
  // overflow. 65535 passes and 65536 is refused.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) > 65535) {
    throw std::runtime_error("HTTP address '" + address + "': port '" + port +
                             "' is not a number up to 65535");
  }
  endpoint.port = std::stoi(port);
  // localhost means the IPv4 loopback address here, with no name lookup; endpoint.host keeps the
  // name for the reported address.
  std::string host = endpoint.host == "localhost" ? "127.0.0.1" : endpoint.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&endpoint.socket);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(endpoint.port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) == 1) {
      return endpoint;
    }
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&endpoint.socket);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(endpoint.port));
    if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) return endpoint;
  }
  throw std::runtime_error("HTTP address '" + address +
                           "': the host must be an IP address (or localhost)");
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

struct Server::Context {
  Context(Handler answer, std::optional<std::string> bearer, const ConnectionLimits& limits)
      : handler(std::move(answer)), token(std::move(bearer)), guard(limits) {}

  Handler handler;
  std::optional<std::string> token;
  ConnectionGuard guard;  // knows each connection by its MHD_Connection
};

namespace {

Server::Context* ContextOf(void* cls) { return static_cast<Server::Context*>(cls); }

MHD_Result Send(Server::Context& context, MHD_Connection* connection, const Response& answer,
                bool head) {
  // From here until idle() the connection is not waiting for a head, so the guard neither evicts
  // it nor applies the deadline.
  context.guard.answered(connection);
  // The library copies the body because the answer belongs to the caller and may be gone before
  // the bytes are sent.
  MHD_Response* response = MHD_create_response_from_buffer(
      head ? 0 : answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", answer.contentType.c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'");
  if (answer.status == MHD_HTTP_UNAUTHORIZED) {
    MHD_add_response_header(response, "WWW-Authenticate", "Bearer");
  }
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  // Queuing takes a reference of its own, so this one is given up whether or not the queuing
  // succeeded.
  MHD_destroy_response(response);
  return queued;
}

// Assignment lets a later argument replace an earlier one: "?a=1&a=2" leaves "2". A name without
// "=" arrives with a null value and is stored as empty. MHD_YES continues the iteration.
MHD_Result AddArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  (*static_cast<std::map<std::string, std::string>*>(cls))[key] = value == nullptr ? "" : value;
  return MHD_YES;
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char*, size_t* uploadSize, void** state) {
  Server::Context& context = *ContextOf(cls);
  // The first call only announces the request; the answer comes on the second.
  static int announced;
  // Only the address of the marker matters: it makes the request's state non-null, which tells the
  // second call from the first.
  if (*state == nullptr) {
    *state = &announced;
    return MHD_YES;
  }
  const std::string verb = method;
  if (verb != "GET" && verb != "HEAD") {
    return Send(context, connection,
                {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "only GET and HEAD\n"}, false);
  }
  // A request that brings a body gets no answer; MHD_NO makes the library close the connection.
  if (*uploadSize != 0) return MHD_NO;
  if (context.token) {
    const char* authorization =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Authorization");
    // A missing header becomes an empty string, which fails the prefix test below and gets the
    // same 401 as a wrong token.
    const std::string given = authorization ? authorization : "";
    const std::string prefix = "Bearer ";
    if (given.rfind(prefix, 0) != 0 || !SameToken(given.substr(prefix.size()), *context.token)) {
      return Send(context, connection,
                  {MHD_HTTP_UNAUTHORIZED, "text/plain", "a bearer token is needed\n"},
                  verb == "HEAD");
    }
  }
  Request request{verb, url};
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &AddArgument, &request.query);
  Response answer;
  // The caller is a C library, so an exception from the handler is turned into a 500 answer here
  // instead of unwinding through its frames.
  try {
    answer = context.handler(request);
  } catch (const std::exception& e) {
    answer = {MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8",
              std::string("cannot answer: ") + e.what() + "\n"};
  }
  return Send(context, connection, answer, verb == "HEAD");
}

// Runs before the library sets up the connection; MHD_NO makes it close the socket, so opened()
// never sees a refused client.
MHD_Result OnAccept(void* cls, const sockaddr* address, socklen_t length) {
  return ContextOf(cls)->guard.admit(address, length) ? MHD_YES : MHD_NO;
}

void OnConnection(void* cls, MHD_Connection* connection, void**,
                  MHD_ConnectionNotificationCode code) {
  ConnectionGuard& guard = ContextOf(cls)->guard;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* fd =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* client =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr* address = client == nullptr ? nullptr : client->client_addr;
    // The guard checks the length against the address family before it reads the address. Without
    // an address it gets null and 0 and uses its shared key.
    const socklen_t length = address == nullptr               ? 0
                             : address->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                              : sizeof(sockaddr_in);
    guard.opened(connection, fd == nullptr ? -1 : fd->connect_fd, address, length);
  } else {
    guard.closed(connection);
  }
}

// A request has ended: a connection that stays open waits for its next request head.
void OnCompleted(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  ContextOf(cls)->guard.idle(connection);
}

}  // namespace

Server::Server(const ListenOptions& options, Handler handler)
    : context_(std::make_unique<Context>(handler, options.token, options.limits)) {
  Endpoint endpoint = ParseAddress(options.address);
  // Checked before the daemon starts, so a refused address never listens. The exception destroys
  // context_, which also ends the guard's thread.
  if (!options.token && !IsLoopbackHost(endpoint.host)) {
    throw std::runtime_error("refusing to serve HTTP on " + options.address +
                             " without a token file: only loopback addresses may go without");
  }
  const bool ipv6 = endpoint.socket.ss_family == AF_INET6;
  // The guard admits connections; MHD's own bound only keeps a guard with the largest limit
  // within what epoll and the descriptors allow.
  constexpr unsigned kHardConnectionLimit = 4096;
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | (ipv6 ? MHD_USE_IPv6 : 0), 0, &OnAccept,
      context_.get(), &OnRequest, context_.get(), MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&endpoint.socket), MHD_OPTION_CONNECTION_LIMIT,
      kHardConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, context_.get(), MHD_OPTION_NOTIFY_COMPLETED,
      &OnCompleted, context_.get(), MHD_OPTION_END);
  if (daemon_ == nullptr) {
    throw std::runtime_error("cannot serve HTTP on " + options.address + ": " +
                             std::strerror(errno));
  }
  // Asks for the port actually bound, which differs from the requested one when that was 0; the
  // requested port is the fallback if the library gives none.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  address_ = endpoint.host + ":" + std::to_string(info ? info->port : endpoint.port);
}

// The daemon stops in the destructor's body, before context_ is destroyed as a member, so no
// callback can reach a dead Context.
Server::~Server() { MHD_stop_daemon(daemon_); }

void Server::setLimits(const ConnectionLimits& limits) { context_->guard.setLimits(limits); }

ConnectionLimits Server::limits() const { return context_->guard.limits(); }

ConnectionCounts Server::counts() const { return context_->guard.counts(); }

}  // namespace kestrin::dovrel::quon::http
