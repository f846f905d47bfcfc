// The pages of a served unit as a browser and Prometheus see them: the status page rendered by
// headless Chromium shows every bitmap of the store with its thumbnail, text from the store is
// escaped, the thumbnails are PNG images, and the metrics pass `promtool check metrics`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "command_fixture.h"
#include "image/decode_pages.h"
#include "service_process.h"
#include "testing/http_get.h"

namespace {

using kestrin::dovrel::quon::tool::ChildResult;
using kestrin::dovrel::quon::tool::RunChild;
using quon_test::CommandTest;
using quon_test::Contains;
using quon_test::ServiceProcess;
using quon_test::WaitForLine;
using quon_test::WaitForPort;

// The first of `names` that is an executable in PATH, or "".
std::string FindProgram(const std::vector<std::string>& names) {
  // The directories form the outer loop, so PATH order decides first and the order of `names` only
  // settles ties within one directory. With PATH "/a:/b", a `chromium-browser` in /a wins over a
  // `chromium` in /b.
  const char* path = std::getenv("PATH");
  // getenv returns null when PATH is unset; the empty stream then yields no directory and the
  // result is "".
  std::stringstream directories(path ? path : "");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    for (const std::string& name : names) {
      const std::string candidate = directory + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

// A loopback port that was free a moment ago (bound to port 0, then closed).
int FreePort() {
  // The kernel picks the port at bind, because sin_port stays 0, and getsockname then reads it
  // back into `address`. The number is needed before the unit starts, since the administration
  // server is given the unit's page address on its command line.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  // The socket address holds the port in network byte order; callers put it into URLs as decimal
  // text, so it is converted here.
  return ntohs(address.sin_port);
}

// Each test holds its served unit in `unit_`, then ends it with SIGTERM and expects exit code 0. A
// test that leaves early through an ASSERT still stops the unit, because ServiceProcess kills and
// reaps a program that is running when the object ends.
class StatusPageTest : public CommandTest {
 protected:
  // Starts quon serve with its pages on loopback (`http`: host:port, port 0 for any) and waits
  // until it is ready; returns the port of its pages, 0 when it did not get there.
  int serve(const std::string& store, const std::string& unit, std::vector<std::string> flags = {},
            const std::string& http = "127.0.0.1:0") {
    std::vector<std::string> argv = {QUON_BINARY, "serve", "--store", store,
                                     "--unit",    unit,    "--http",  http};
    argv.insert(argv.end(), flags.begin(), flags.end());
    // The runtime directory and the log carry the unit's name, so units of different names in one
    // test directory stay apart.
    unit_ = std::make_unique<ServiceProcess>(
        argv,
        std::map<std::string, std::string>{{"QUON_RUNTIME_DIR", dir_ + "/run-" + unit},
                                           {"QUON_SHM_SIZE", "64M"},
                                           {"QUON_SYNC", "0"}},
        dir_ + "/serve-" + unit + ".log");
    // Both waits search the output from its start, so it does not matter which of the two lines
    // the unit prints first. The checks are EXPECT because gtest's ASSERT macros only work in
    // functions returning void; callers therefore assert that the port is not 0.
    const int port = WaitForPort(*unit_, "status page ");
    EXPECT_NE(port, 0) << "quon serve did not serve its pages: " << unit_->output();
    EXPECT_TRUE(Contains(WaitForLine(*unit_, "ready: "), "serving")) << unit_->output();
    return port;
  }
  // promtool's verdict on metrics text.
  void expectPromtoolAccepts(const std::string& metrics) {
    // The counter is raised first, so the files are metrics-1.txt, metrics-2.txt and so on, and a
    // second check in one test keeps the first one's text.
    const std::string file = dir_ + "/metrics-" + std::to_string(++checks_) + ".txt";
    std::ofstream(file) << metrics;
    const std::string promtool = FindProgram({"promtool"});
    // A failing ASSERT leaves this helper only; the calling test goes on to stop its processes.
    ASSERT_FALSE(promtool.empty()) << "no promtool in PATH (Debian package prometheus)";
    // promtool reads the metrics from standard input, hence the shell for the redirection. The
    // program and the file are passed as $0 and $1 rather than pasted into the script, so the
    // shell does not parse their characters.
    const ChildResult check =
        RunChild({"/bin/sh", "-c", "\"$0\" check metrics < \"$1\"", promtool, file}, {},
                 std::chrono::seconds(60));
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err << metrics;
  }
  // The page's DOM after headless Chromium loaded and rendered it.
  std::string renderedPage(const std::string& url) const {
    const std::string chromium = FindProgram({"chromium", "chromium-browser"});
    EXPECT_FALSE(chromium.empty()) << "no chromium in PATH (Debian package chromium)";
    // `--dump-dom` writes the serialized DOM to standard output, which becomes the result. The
    // profile lies in the test's directory, apart from any profile of the user.
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir_ + "/chromium-profile",
                                     "--dump-dom",
                                     url};
    // Chromium refuses to start as root with its sandbox on; other users keep it.
    if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    const ChildResult result = RunChild(argv, {}, std::chrono::seconds(120));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
  }

  std::unique_ptr<ServiceProcess> unit_;
  int checks_ = 0;
};

TEST_F(StatusPageTest, ChromiumShowsEveryBitmapWithItsThumbnailAndTheTextEscaped) {
  // A store whose path holds markup: the page must show it as text.
  const std::string store = dir_ + "/store <i>&\"q'";
  ok({"run", "--store", store, "--pages", "2", "--resolution", "30", "--threads", "2"});
  const int port = serve(store, "rip1", {"--runtime-dir", runtime_});
  ASSERT_NE(port, 0);
  const std::string dom = renderedPage("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_TRUE(Contains(dom, "<h1>quon unit rip1</h1>")) << dom;
  // Chromium parses the page and serializes it again, and in text that escapes &, < and > but not
  // quotes. So the quotes are expected plain, however the page itself wrote them.
  EXPECT_TRUE(Contains(dom, "store &lt;i&gt;&amp;\"q'")) << dom;
  // Markup that had been let through would have become an element and come back as a literal <i>.
  EXPECT_FALSE(Contains(dom, "<i>")) << dom;
  for (int id : {1, 2}) {
    const std::string row = "<tr id=\"bitmap-" + std::to_string(id) + "\">";
    ASSERT_TRUE(Contains(dom, row)) << dom;
    // Cuts out this bitmap's row, up to the first </tr> after its start, so that the checks below
    // cannot be met by the other bitmap's cells.
    const std::string cells =
        dom.substr(dom.find(row), dom.find("</tr>", dom.find(row)) - dom.find(row));
    EXPECT_TRUE(Contains(cells, "248 x 351 at 30 dpi, 4 separations x 8 bits")) << cells;
    EXPECT_TRUE(Contains(cells, "ZSTD")) << cells;
    EXPECT_TRUE(Contains(cells, "<td class=\"yes\">yes</td><td class=\"no\">no</td>")) << cells;
    const std::string image = "/thumbnail/" + std::to_string(id) + "/0.png";
    EXPECT_TRUE(Contains(cells, "<img src=\"" + image + "\"")) << cells;
    const auto png = quon_test::HttpRequest(port, "GET", image);
    EXPECT_EQ(png.status, 200);
    EXPECT_TRUE(Contains(png.headers, "Content-Type: image/png")) << png.headers;
    const auto decoded = kestrin::dovrel::quon::image::DecodePages(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(png.body.data()), png.body.size()));
    ASSERT_EQ(decoded.size(), 1u);
    // Half of the bitmap's 248 x 351, with the odd height rounded up: 351 / 2 = 175.5 gives 176.
    EXPECT_EQ(decoded[0].header.width, 124);
    EXPECT_EQ(decoded[0].header.height, 176);
  }
  // The run above made two pages, so there is no bitmap 9. The next request starts with a valid
  // thumbnail path, and what follows it must make it a 404 too.
  EXPECT_EQ(quon_test::HttpRequest(port, "GET", "/thumbnail/9/0.png").status, 404);
  EXPECT_EQ(quon_test::HttpRequest(port, "GET", "/thumbnail/1/0.png/../../x").status, 404);
  unit_->signal(SIGTERM);
  // A unit that died of the signal would give 128 + 15 = 143, and one still running at the
  // deadline gives no value; both fail the comparison with 0.
  EXPECT_EQ(unit_->wait(), 0) << unit_->output();
}

TEST_F(StatusPageTest, TheMetricsPassPromtoolAndCountTheStore) {
  ok({"run", "--pages", "3", "--resolution", "30", "--threads", "2"});
  const int port = serve(store_, "rip1", {"--runtime-dir", runtime_});
  ASSERT_NE(port, 0);
  const auto metrics = quon_test::HttpRequest(port, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_TRUE(Contains(metrics.headers, "Content-Type: text/plain; version=0.0.4"));
  // Each expected line ends in a newline so that the value matches whole: "3\n" does not match 30.
  // The lines with 0 check that a series is already present before its first event.
  for (const char* line :
       {"quon_bitmaps{unit=\"rip1\"} 3\n", "quon_persistent_bitmaps{unit=\"rip1\"} 3\n",
        "quon_recovered_bitmaps{unit=\"rip1\"} 3\n", "quon_recoveries_total{unit=\"rip1\"} 1\n",
        "quon_shared_memory_limit_bytes{unit=\"rip1\"} 536870912\n",
        "quon_remote_calls_total{unit=\"rip1\",call=\"open\"} 0\n",
        "quon_load_duration_seconds_bucket{unit=\"rip1\",le=\"+Inf\"} 0\n"}) {
    EXPECT_TRUE(Contains(metrics.body, line)) << line << "\n" << metrics.body;
  }
  expectPromtoolAccepts(metrics.body);
  unit_->signal(SIGTERM);
  EXPECT_EQ(unit_->wait(), 0) << unit_->output();
}

TEST_F(StatusPageTest, TheAdministrationServersPageListsTheUnitsAndLinksToTheirPages) {
  const int unitPort = FreePort();
  const std::string unitPage = "http://127.0.0.1:" + std::to_string(unitPort) + "/";
  // rip3 is configured with a page address but never started here, so only rip2 can count as
  // connected further down.
  ServiceProcess admin(
      {QUON_BINARY, "admin", "serve", "--listen", "127.0.0.1:0", "--db", dir_ + "/admin.db",
       "--http", "127.0.0.1:0", "--unit-pages", "rip2=" + unitPage + ";rip3=http://127.0.0.1:1/"},
      {}, dir_ + "/admin.log");
  const std::string adminAddress = WaitForLine(admin, "listening on ");
  const int pagesPort = WaitForPort(admin, "status page ");
  ASSERT_TRUE(!adminAddress.empty() && pagesPort != 0) << admin.output();

  // The store, the unit name and the runtime directory are the ones `serve` uses below for rip2,
  // so the served unit finds the two bitmaps made here.
  ok({"run", "--unit", "rip2", "--admin", adminAddress, "--store", dir_ + "/rip2", "--runtime-dir",
      dir_ + "/run-rip2", "--pages", "2", "--resolution", "30", "--threads", "2"});
  ASSERT_NE(serve(dir_ + "/rip2", "rip2", {"--admin", adminAddress},
                  "127.0.0.1:" + std::to_string(unitPort)),
            0);
  const std::string adminPage = "http://127.0.0.1:" + std::to_string(pagesPort) + "/";
  std::string dom;
  // The unit's bitmap list reaches the administration server after its READY=1.
  for (int i = 0; i < 100 && !Contains(dom, "<td>connected</td><td class=\"n\">2</td>"); ++i) {
    // The first try goes out at once; later ones wait 100 ms, and each starts a Chromium of its
    // own. If the row never appears, the checks below fail and print the last DOM.
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dom = renderedPage(adminPage);
  }
  EXPECT_TRUE(Contains(dom, "<h1>quon administration server</h1>")) << dom;
  EXPECT_TRUE(Contains(dom, "<tr id=\"unit-rip2\"><td><a href=\"" + unitPage +
                                "\">rip2</a></td>"
                                "<td>connected</td><td class=\"n\">2</td>"))
      << dom;
  // The link leads to the unit's own page.
  EXPECT_TRUE(Contains(renderedPage(unitPage), "<h1>quon unit rip2</h1>"));

  const auto metrics = quon_test::HttpRequest(pagesPort, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_TRUE(Contains(metrics.body, "quon_admin_unit_bitmaps{unit=\"rip2\"} 2\n")) << metrics.body;
  EXPECT_TRUE(Contains(metrics.body, "quon_admin_connected_units 1\n")) << metrics.body;
  expectPromtoolAccepts(metrics.body);
  // The unit is stopped while its administration server still runs, and only then the server; each
  // must end with exit code 0.
  unit_->signal(SIGTERM);
  EXPECT_EQ(unit_->wait(), 0) << unit_->output();
  admin.signal(SIGTERM);
  EXPECT_EQ(admin.wait(), 0) << admin.output();
}

}  // namespace
