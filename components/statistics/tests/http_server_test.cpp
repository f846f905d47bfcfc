// The status pages' HTTP server: loopback unless a token guards it, the bearer token checked on
// every request, read-only methods, and text escaped for HTML.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "http/html.h"
#include "http/http_server.h"
#include "http_get.h"

namespace {

using kestrin::dovrel::quon::http::EscapeHtml;
using kestrin::dovrel::quon::http::ListenOptions;
using kestrin::dovrel::quon::http::Response;
using kestrin::dovrel::quon::http::Server;

// Searches for the last colon, as the port comes last in the address. The servers here listen on
// port 0, which lets the system pick a free port, so the real one must be read back.
int PortOf(const Server& server) {
  return std::stoi(server.address().substr(server.address().rfind(':') + 1));
}

// Answers with the path it was given, so that a test can see what reached the handler; "/fail"
// stands for a page that throws.
Server EchoServer(ListenOptions options) {
  return Server(options, [](const kestrin::dovrel::quon::http::Request& request) {
    if (request.path == "/fail") throw std::runtime_error("the page broke");
    return Response{200, "text/plain", "path " + request.path};
  });
}

TEST(HttpServerTest, ServesLoopbackWithoutATokenAndNothingElse) {
  Server server = EchoServer({"127.0.0.1:0", std::nullopt});
  const int port = PortOf(server);
  auto answer = quon_test::HttpRequest(port, "GET", "/metrics?x=1");
  EXPECT_EQ(answer.status, 200);
  // The query is not part of the path that the handler sees.
  EXPECT_EQ(answer.body, "path /metrics");
  EXPECT_NE(answer.headers.find("Cache-Control: no-store"), std::string::npos) << answer.headers;
  EXPECT_EQ(quon_test::HttpRequest(port, "HEAD", "/").body, "");
  EXPECT_EQ(quon_test::HttpRequest(port, "POST", "/").status, 405);
  auto failed = quon_test::HttpRequest(port, "GET", "/fail");
  // An exception in the handler becomes a 500 answer that carries its text, and does not end the
  // server.
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("the page broke"), std::string::npos);

  // Without a token, an address beyond loopback must be refused when the server is built, before
  // it can answer anything.
  for (const char* address : {"0.0.0.0:0", "10.1.2.3:0", "[::]:0"}) {
    EXPECT_THROW(EchoServer({address, std::nullopt}), std::runtime_error) << address;
  }
  // A token is given here, so only the form of the address can cause the refusal: no port, a port
  // that is not a number, a host name, and no host.
  for (const char* address : {"127.0.0.1", "127.0.0.1:http", "example.org:80", ":80"}) {
    EXPECT_THROW(EchoServer({address, "a-token-long-enough"}), std::runtime_error) << address;
  }
}

TEST(HttpServerTest, ATokenGuardsEveryRequest) {
  const std::string token = "0123456789abcdef-secret";
  Server server = EchoServer({"127.0.0.1:0", token});
  const int port = PortOf(server);
  struct Case {
    std::string header;
    // Near misses: no header, one character too many, one too few, and the right token under
    // another scheme. The longer and shorter tokens would pass a check that compared only a common
    // prefix.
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

TEST(HttpServerTest, ATokenFileMustBePrivateAndLongEnough) {
  // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X
  // characters.
  char pattern[] = "/tmp/quon-token-test-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string path = pattern;
  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before it is read. Only the first line is the token, without its line break.
  std::ofstream(path) << "0123456789abcdef-secret\nignored\n";
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(kestrin::dovrel::quon::http::ReadTokenFile(path), "0123456789abcdef-secret");
  ::chmod(path.c_str(), 0640);
  // The content is still good, so the refusal comes from the group's read permission alone.
  EXPECT_THROW(kestrin::dovrel::quon::http::ReadTokenFile(path), std::runtime_error);
  ::chmod(path.c_str(), 0600);
  // The mode is back to 0600, which leaves the length as the only reason to refuse.
  std::ofstream(path) << "short\n";
  EXPECT_THROW(kestrin::dovrel::quon::http::ReadTokenFile(path), std::runtime_error);
  ::unlink(path.c_str());
  // A missing file throws as well, rather than giving an empty token.
  EXPECT_THROW(kestrin::dovrel::quon::http::ReadTokenFile(path), std::runtime_error);
}

TEST(HtmlTest, EveryCharacterThatMeansSomethingInHtmlIsEscaped) {
  // The ampersands of the entities themselves must not be escaped again: "<" becomes "&lt;", not
  // "&amp;lt;".
  EXPECT_EQ(EscapeHtml("<img src=x onerror=\"a('b')\"> & co"),
            "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt; &amp; co");
}

}  // namespace
