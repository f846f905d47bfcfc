// The status pages' HTTP server: loopback unless a token guards it, the bearer token checked on
// every request, read-only methods, token files, and text escaped for HTML. Its connection
// limits are in connection_limits_test.cpp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/html.h"
#include "http/http_server.h"
#include "testing/http_get.h"

namespace {

using kestrin::dovrel::quon::http::EscapeHtml;
using kestrin::dovrel::quon::http::ListenOptions;
using kestrin::dovrel::quon::http::Response;
using kestrin::dovrel::quon::http::Server;

int PortOf(const Server& server) {
  return std::stoi(server.address().substr(server.address().rfind(':') + 1));
}

ListenOptions Options(const std::string& address, std::optional<std::string> token) {
  return {address, std::move(token), {}};
}

Server EchoServer(ListenOptions options) {
  return Server(options, [](const kestrin::dovrel::quon::http::Request& request) {
    if (request.path == "/fail") throw std::runtime_error("the page broke");
    return Response{200, "text/plain", "path " + request.path};
  });
}

TEST(HttpServerTest, ServesLoopbackWithoutATokenAndNothingElse) {
  Server server = EchoServer(Options("127.0.0.1:0", std::nullopt));
  const int port = PortOf(server);
  auto answer = quon_test::HttpRequest(port, "GET", "/metrics?x=1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "path /metrics");
  EXPECT_NE(answer.headers.find("Cache-Control: no-store"), std::string::npos) << answer.headers;
  EXPECT_EQ(quon_test::HttpRequest(port, "HEAD", "/").body, "");
  EXPECT_EQ(quon_test::HttpRequest(port, "POST", "/").status, 405);
  auto failed = quon_test::HttpRequest(port, "GET", "/fail");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("the page broke"), std::string::npos);

  for (const char* address : {"0.0.0.0:0", "10.1.2.3:0", "[::]:0"}) {
    EXPECT_THROW(EchoServer(Options(address, std::nullopt)), std::runtime_error) << address;
  }
  for (const char* address : {"127.0.0.1", "127.0.0.1:http", "example.org:80", ":80"}) {
    EXPECT_THROW(EchoServer(Options(address, "a-token-long-enough")), std::runtime_error)
        << address;
  }
}

TEST(HttpServerTest, ATokenGuardsEveryRequest) {
  const std::string token = "0123456789abcdef-secret";
  Server server = EchoServer(Options("127.0.0.1:0", token));
  const int port = PortOf(server);
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"", 401},
      {"Authorization: Bearer " + token + "x\r\n", 401},
      {"Authorization: Bearer " + token.substr(0, token.size() - 1) + "\r\n", 401},
      {"Authorization: Basic " + token + "\r\n", 401},
      {"Authorization: Bearer " + token + "\r\n", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quon_test::HttpRequest(port, "GET", "/", c.header).status, c.status) << c.header;
  }
}

// The token is the first line without its end, CR LF as well as LF: a file written on another
// system guards the server with the token it shows, not with one no client can send. What cannot
// be a token is refused with the reason.
TEST(HttpServerTest, ATokenFileGivesItsFirstLineOrIsRefusedWithTheReason) {
  char pattern[] = "/tmp/quon-token-test-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string path = dir + "/token";
  const std::string secret = "0123456789abcdef-secret";
  struct Case {
    std::string text;
    mode_t mode;
    const char* refusal;  // empty: the token is `secret`
  };
  for (const Case& c : std::vector<Case>{
           {secret + "\nignored\n", 0600, ""},
           {secret + "\r\n", 0600, ""},
           {secret, 0400, ""},
           {secret + "\n", 0640,
            "must belong to this user and have mode 0600 or stricter (it has mode 0640)"},
           {"short\n", 0600, "holds a token of 5 bytes on its first line: shorter than 16"},
           {"\n" + secret + "\n", 0600, "is empty: its first line must hold the token"},
           {secret + "\r\r\n", 0600, "holds a control byte in the token of its first line"},
           {secret + "\tx\n", 0600, "holds a control byte in the token of its first line"},
           {secret + " \n", 0600, "holds a token that begins or ends with a space"},
       }) {
    SCOPED_TRACE(c.text);
    ::unlink(path.c_str());
    std::ofstream(path) << c.text;
    ::chmod(path.c_str(), c.mode);
    try {
      EXPECT_EQ(kestrin::dovrel::quon::http::ReadTokenFile(path), secret);
      EXPECT_STREQ(c.refusal, "");
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "the token file " + path + " " + c.refusal);
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << "the token is shown";
    }
  }
  // Neither a FIFO nor a directory is read, and the open of a FIFO does not wait for a writer.
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  for (const std::string& unreadable : {path, dir}) {
    try {
      kestrin::dovrel::quon::http::ReadTokenFile(unreadable);
      ADD_FAILURE() << unreadable << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "the token file " + unreadable + " is not a regular file");
    }
  }
  ::unlink(path.c_str());
  EXPECT_THROW(kestrin::dovrel::quon::http::ReadTokenFile(path), std::runtime_error);
  ::rmdir(dir.c_str());
}

TEST(HtmlTest, EveryCharacterThatMeansSomethingInHtmlIsEscaped) {
  EXPECT_EQ(EscapeHtml("<img src=x onerror=\"a('b')\"> & co"),
            "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt; &amp; co");
}

}  // namespace
