/*
 * Sends one request to a server on the loopback address and splits the reply into status, headers
 * and body. The request asks for HTTP/1.0 and the reply is collected until the server closes the
 * connection, so the close marks the end of the body and no length header is read.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace quon_test {

// `headers` starts with the status line and stops before the blank line; `body` is everything
// after it.
struct HttpAnswer {
  int status = 0;
  std::string headers;
  std::string body;
};

// One HTTP/1.0 request to 127.0.0.1:port (tests only), with extra header lines ("Name: value\r\n"),
// read to the end within a deadline. Throws std::runtime_error when it cannot connect or times out.
inline HttpAnswer HttpRequest(int port, const std::string& method, const std::string& path,
                              const std::string& headers = "",
                              std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  const std::string request =
      method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into an error here, where SIGPIPE would
  // end the test process. A partial send also counts as failed.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    throw std::runtime_error("cannot send the request");
  }
  std::string reply;
  // The deadline covers the whole reply, not each read, and starts after the request is sent.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
      ::close(fd);
      throw std::runtime_error("no answer from 127.0.0.1:" + std::to_string(port));
    }
    char buffer[65536];
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  HttpAnswer answer;
  const std::size_t end = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) {
    throw std::runtime_error("not an HTTP answer: " + reply.substr(0, 200));
  }
  // In "HTTP/1.0 200 OK" the code starts after nine characters, so this reads "200".
  answer.status = std::stoi(reply.substr(9, 3));
  answer.headers = reply.substr(0, end);
  answer.body = reply.substr(end + 4);
  return answer;
}

}  // namespace quon_test
