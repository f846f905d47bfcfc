#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_process.h"

namespace quon_test {

// The supervisor's end of NOTIFY_SOCKET: a unix datagram socket bound to `path`, as systemd makes
// one for a Type=notify service.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below includes.
    if (fd_ < 0 || path_.size() >= sizeof(address.sun_path)) {
      throw std::runtime_error("cannot make a notify socket at " + path_);
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot bind " + path_ + ": " + std::strerror(errno));
    }
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor and unlink the same path a second time.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next message, or nothing when none arrives before the deadline.
  std::optional<std::string> receive(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    pollfd ready{fd_, POLLIN, 0};
    // poll returns 0 on a timeout and -1 on an error; both come back as no message.
    if (::poll(&ready, 1, static_cast<int>(deadline.count() * 1000)) != 1) return std::nullopt;
    char buffer[4096];
    // One recv takes one whole datagram, so messages never run together; bytes beyond 4096 would
    // be cut off.
    const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A program run in the background with extra environment variables, its standard output and
// error going to a file. Killed (SIGKILL) and reaped if it still runs when the object ends.
class ServiceProcess {
 public:
  ServiceProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& extra,
                 std::string log)
      : process_(std::move(argv), std::move(log), extra) {}

  std::string output() const { return process_.output(); }
  void signal(int number) { process_.signal(number); }
  // The exit code (128 + the signal when one ended it), or nothing before the deadline.
  std::optional<int> wait(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return process_.wait(deadline);
  }

 private:
  kestrin::test::TestProcess process_;
};

// What follows `prefix` on its line in the output of `process`, waiting for it; "" when the
// process ends or the deadline passes first.
inline std::string WaitForLine(ServiceProcess& process, const std::string& prefix) {
  for (int i = 0; i < 1200; ++i) {
    const std::string output = process.output();
    const std::size_t at = output.find(prefix);
    const std::size_t end = at == std::string::npos ? at : output.find('\n', at);
    if (end != std::string::npos) {
      return output.substr(at + prefix.size(), end - at - prefix.size());
    }
    if (process.wait(std::chrono::seconds(0))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// The port of "http://127.0.0.1:PORT/..." after `prefix`, or 0.
inline int WaitForPort(ServiceProcess& process, const std::string& prefix) {
  return std::atoi(WaitForLine(process, prefix + "http://127.0.0.1:").c_str());
}

}  // namespace quon_test
