// The press as a stage of a served unit (quon serve --press): the jobs of the queue are pressed in
// queue order through the unit's own handles, every page whole; a print job is pressed while it
// still renders; a cancelled job is skipped; the states end done and the press's metrics and
// status page count what was pressed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "command_fixture.h"
#include "files/read_file.h"
#include "service_process.h"
#include "testing/http_get.h"

namespace {

using nlohmann::json;
using quon_test::CommandTest;
using quon_test::Contains;
using quon_test::ServiceProcess;
using quon_test::WaitForLine;

constexpr int kWidth = 24, kHeight = 10;

// A blank page of 2 x 1 inch at 72 dpi, then rendering that never ends.
constexpr const char* kPageThenEndless =
    "%!PS\n<< /PageSize [144 72] >> setpagedevice\nshowpage\n{} loop\n";
constexpr std::size_t kBlankPageBytes = 144 * 72 * 4;

// Sample of page p (of all the test's jobs, from 1): CMYK samples that differ by page, position
// and ink.
std::uint8_t Sample(int page, int x, int y, int ink) {
  return static_cast<std::uint8_t>(page * 61 + x * 7 + y * 13 + ink * 29);
}

// A CMYK PAM file of pages first..last.
std::string Pam(int first, int last) {
  std::string pam;
  for (int p = first; p <= last; ++p) {
    pam += "P7\nWIDTH " + std::to_string(kWidth) + "\nHEIGHT " + std::to_string(kHeight) +
           "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n";
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        for (int ink = 0; ink < 4; ++ink) pam += static_cast<char>(Sample(p, x, y, ink));
      }
    }
  }
  return pam;
}

// Page p as the press delivers it (READ): each ink's plane in turn.
std::string Planes(int p) {
  std::string planes;
  for (int ink = 0; ink < 4; ++ink) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) planes += static_cast<char>(Sample(p, x, y, ink));
    }
  }
  return planes;
}

double Metric(const std::string& text, const std::string& sample) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(sample, 0) == 0) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  ADD_FAILURE() << "no " << sample << " in\n" << text;
  return -1;
}

class ServedPressTest : public CommandTest {
 protected:
  // quon serve --press on the test's store, pressing into the file sink_, with its status page.
  std::unique_ptr<ServiceProcess> serve(bool fifo = false) {
    sink_ = dir_ + (fifo ? "/engine.fifo" : "/press.raw");
    if (fifo) {
      EXPECT_EQ(::mkfifo(sink_.c_str(), 0600), 0);
    }
    std::vector<std::string> argv = {QUON_BINARY, "serve",        "--store", store_,
                                     "--http",    "127.0.0.1:0",  "--press", "--ppm",
                                     "60000",     "--press-sink", sink_};
    auto unit = std::make_unique<ServiceProcess>(
        argv,
        std::map<std::string, std::string>{
            {"QUON_RUNTIME_DIR", runtime_}, {"QUON_SHM_SIZE", "64M"}, {"QUON_SYNC", "0"}},
        dir_ + "/serve.log");
    EXPECT_NE(WaitForLine(*unit, "  jobs on "), "") << unit->output();
    port_ = quon_test::WaitForPort(*unit, "  status page ");
    EXPECT_NE(port_, 0) << unit->output();
    return unit;
  }
  json job(std::int64_t id) const {
    const auto result = quon({"jobs", "--json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    if (result.exitCode != 0) return json();
    const json listing = json::parse(result.out);
    for (const json& job : listing["jobs"]) {
      if (job["id"] == id) return job;
    }
    return json();
  }
  // The job once its state is one of `states`, polled until a generous deadline.
  json awaitJob(std::int64_t id, const std::set<std::string>& states) const {
    json found;
    for (int i = 0; i < 1200; ++i) {
      found = job(id);
      if (found.is_object() && states.count(found["state"].get<std::string>()) != 0) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job " << id << " stays " << found.dump();
    return found;
  }
  std::int64_t submit(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"submit"};
    all.insert(all.end(), args.begin(), args.end());
    const auto result = quon(all);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return std::atoll(result.out.c_str());
  }
  std::string pressed() const {
    std::error_code error;
    if (!std::filesystem::exists(sink_, error)) return "";
    const auto bytes = kestrin::dovrel::quon::tool::ReadWholeFile(sink_, 1 << 24);
    return std::string(bytes.begin(), bytes.end());
  }
  // Waits until the sink holds at least `size` bytes; what it holds then.
  std::string awaitPressed(std::size_t size) const {
    std::string bytes;
    for (int i = 0; i < 1200 && (bytes = pressed()).size() < size; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return bytes;
  }
  std::string page(const std::string& path) const {
    return quon_test::HttpRequest(port_, "GET", path).body;
  }

  std::string sink_;
  int port_ = 0;
};

// Two jobs pressed in queue order, every page whole; their states end done; the press's counters
// equal the pages pressed and its status page says so.
TEST_F(ServedPressTest, TwoJobsArePressedWholeInOrderAndCounted) {
  auto unit = serve();
  const std::int64_t first = submit({write("first.pam", Pam(1, 2)), "--bits", "8"});
  const std::int64_t second = submit({write("second.pam", Pam(3, 5)), "--bits", "8"});
  EXPECT_EQ(awaitJob(first, {"done", "failed", "cancelled"})["state"], "done");
  EXPECT_EQ(awaitJob(second, {"done", "failed", "cancelled"})["state"], "done");
  EXPECT_EQ(pressed(), Planes(1) + Planes(2) + Planes(3) + Planes(4) + Planes(5));

  const std::string metrics = page("/metrics");
  EXPECT_EQ(Metric(metrics, "quon_press_pages_total"), 5) << metrics;
  EXPECT_EQ(Metric(metrics, "quon_press_lateness_seconds_count"), 5) << metrics;
  EXPECT_GE(Metric(metrics, "quon_press_underruns_total"), 0);
  EXPECT_EQ(Metric(metrics, "quon_jobs_total{state=\"done\"}"), 2) << metrics;
  EXPECT_EQ(Metric(metrics, "quon_jobs_total{state=\"stored\"}"), 2) << metrics;
  EXPECT_EQ(Metric(metrics, "quon_rip_seconds_count"), 2) << metrics;
  const std::string status = page("/");
  EXPECT_TRUE(Contains(status, "<table id=\"press\">")) << status;
  EXPECT_TRUE(Contains(status, "<tr><th>pace</th><td>60000 ppm</td></tr>")) << status;
  EXPECT_TRUE(Contains(status, "<tr><th>pages pressed</th><td>5</td></tr>")) << status;
  EXPECT_TRUE(Contains(status, "<tr><th>underruns</th><td>")) << status;
  EXPECT_TRUE(Contains(status, "<tr><th>lateness max</th><td>")) << status;
  unit->signal(SIGTERM);
  EXPECT_EQ(unit->wait(), 0) << unit->output();
}

// Page 1 of a print job goes out while the job still renders; a job cancelled while queued is
// never pressed, and from its cancel on nothing more of the rendering job is; the next job is
// pressed after them.
TEST_F(ServedPressTest, APageGoesOutWhileItsJobRendersAndACancelledJobIsNotPressed) {
  auto unit = serve();
  const std::int64_t rendering =
      submit({write("endless.ps", kPageThenEndless), "--resolution", "72"});
  const std::int64_t queued = submit({write("queued.pam", Pam(1, 2)), "--bits", "8"});
  const std::string first = awaitPressed(kBlankPageBytes);
  EXPECT_EQ(first, std::string(kBlankPageBytes, '\0')) << "the blank page, whole";
  EXPECT_EQ(job(rendering)["state"], "rendering");
  EXPECT_EQ(quon({"cancel", std::to_string(queued)}).exitCode, 0);
  EXPECT_EQ(quon({"cancel", std::to_string(rendering)}).exitCode, 0);
  EXPECT_EQ(awaitJob(rendering, {"cancelled", "failed"})["state"], "cancelled");
  const std::int64_t next = submit({write("next.pam", Pam(3, 3)), "--bits", "8"});
  EXPECT_EQ(awaitJob(next, {"done", "failed", "cancelled"})["state"], "done");
  EXPECT_EQ(pressed(), std::string(kBlankPageBytes, '\0') + Planes(3));
  EXPECT_EQ(job(queued)["state"], "cancelled");
  EXPECT_EQ(Metric(page("/metrics"), "quon_press_pages_total"), 2);
  unit->signal(SIGTERM);
  EXPECT_EQ(unit->wait(), 0) << unit->output();
}

// Reads the FIFO `path` until `size` bytes came or a generous deadline passes.
std::string ReadFifo(const std::string& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << path;
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (fd >= 0 && bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    ::poll(&ready, 1, 100);
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, size - bytes.size()));
    if (got > 0) {
      bytes.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no writer yet
    }
  }
  if (fd >= 0) ::close(fd);
  return bytes;
}

// A job cancelled while the engine holds its page 1 (a FIFO that nobody reads yet stalls the
// press): the page in the sink is finished, none after it is delivered, and the next job follows.
TEST_F(ServedPressTest, ACancelWhileTheEngineStallsDeliversNothingMoreOfTheJob) {
  auto unit = serve(true);
  const std::int64_t cancelled = submit({write("three.pam", Pam(1, 3)), "--bits", "8"});
  std::string status;
  for (int i = 0; i < 1200 && !Contains(status, "job " + std::to_string(cancelled) + " (stalled)");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = page("/");
  }
  ASSERT_TRUE(Contains(status, "(stalled)")) << status;
  EXPECT_EQ(job(cancelled)["state"], "printing");
  EXPECT_EQ(quon({"cancel", std::to_string(cancelled)}).exitCode, 0);
  const std::int64_t next = submit({write("next.pam", Pam(4, 4)), "--bits", "8"});
  EXPECT_EQ(ReadFifo(sink_, 2 * Planes(1).size()), Planes(1) + Planes(4));
  EXPECT_EQ(awaitJob(next, {"done", "failed", "cancelled"})["state"], "done");
  EXPECT_EQ(job(cancelled)["state"], "cancelled");
  EXPECT_EQ(Metric(page("/metrics"), "quon_press_pages_total"), 2);
  unit->signal(SIGTERM);
  EXPECT_EQ(unit->wait(), 0) << unit->output();
}

// Bad press flags are refused before the unit starts: nothing is made of the store.
TEST_F(ServedPressTest, BadPressFlagsAreRefusedBeforeTheUnitStarts) {
  for (const auto& [flags, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--ppm", "10"}, "--ppm needs --press"},
           {{"--press-sink", dir_ + "/press.raw"}, "--press-sink needs --press"},
           {{"--press"}, "--press needs --ppm N"},
           {{"--press", "--ppm", "0"}, "--ppm: 0 is not within 1 to 1000000"},
           {{"--press", "--ppm", "60", "--press-depth", "0"}, "--press-depth"},
       }) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), flags.begin(), flags.end());
    const auto result = quon(args);
    EXPECT_EQ(result.exitCode, 2) << flags[0];
    EXPECT_TRUE(Contains(result.err, message)) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(store_));
}

}  // namespace
