// A served unit that takes jobs (quon serve with quon submit, jobs, cancel, and quon print and
// import submitting to it): jobs stored in order through the commands' own pipelines, bad input
// that fails or is refused and keeps nothing, a queue that outlives SIGKILL at random moments, and
// metrics that count the work done.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "command_fixture.h"
#include "documents.h"
#include "service_process.h"
#include "testing/http_get.h"

namespace {

using nlohmann::json;
using quon_test::CommandTest;
using quon_test::Contains;
using quon_test::ServiceProcess;
using quon_test::WaitForLine;

// A PostScript document that never ends: its job renders until it is cancelled or killed.
constexpr const char* kEndlessDocument = "%!PS\n{} loop\n";

class JobsTest : public CommandTest {
 protected:
  // quon serve on the test's store, ready once its job socket listens.
  std::unique_ptr<ServiceProcess> serve(std::vector<std::string> flags = {},
                                        std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> argv = {QUON_BINARY, "serve", "--store", store_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    extra.insert({{"QUON_RUNTIME_DIR", runtime_}, {"QUON_SHM_SIZE", "64M"}, {"QUON_SYNC", "0"}});
    auto unit = std::make_unique<ServiceProcess>(
        argv, extra, dir_ + "/serve-" + std::to_string(++runs_) + ".log");
    EXPECT_NE(WaitForLine(*unit, "  jobs on "), "") << unit->output();
    return unit;
  }

  json jobs() const {
    const auto result = quon({"jobs", "--json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.exitCode == 0 ? json::parse(result.out)["jobs"] : json::array();
  }
  static json find(const json& list, std::int64_t id) {
    for (const json& job : list) {
      if (job["id"] == id) return job;
    }
    return json();
  }
  // The job once its state is one of `states`, polled until a generous deadline.
  json awaitJob(std::int64_t id, const std::set<std::string>& states) const {
    json job;
    for (int i = 0; i < 1200; ++i) {
      job = find(jobs(), id);
      if (job.is_object() && states.count(job["state"].get<std::string>()) != 0) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job " << id << " stays " << job.dump();
    return job;
  }
  std::int64_t submit(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"submit"};
    all.insert(all.end(), args.begin(), args.end());
    const auto result = quon(all);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return std::atoll(result.out.c_str());
  }
  // The ids of the bitmaps in the store (quon ls --json).
  std::set<int> storedBitmaps() const {
    const auto result = quon({"ls", "--json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const json listing = json::parse(result.out);
    std::set<int> ids;
    for (const json& bitmap : listing["bitmaps"]) ids.insert(bitmap["id"].get<int>());
    return ids;
  }

  int runs_ = 0;
};

std::set<int> IdsOf(const json& job) {
  std::set<int> ids;
  for (const json& id : job["bitmap_ids"]) ids.insert(id.get<int>());
  return ids;
}

// The value of a metric's sample whose line starts with `sample` ("quon_jobs_total{state=").
double Metric(const std::string& text, const std::string& sample) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(sample, 0) == 0) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  ADD_FAILURE() << "no " << sample << " in\n" << text;
  return -1;
}

// A gray netpbm raster of `width` x `height`, every sample `value`.
std::string MakePgm(int width, int height, int value) {
  return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" +
         std::string(static_cast<std::size_t>(width * height), static_cast<char>(value));
}

// Print, import and submit go through the unit's queue and are stored in order, as one job each;
// the queue's metrics and the store's counters equal the work done.
TEST_F(JobsTest, JobsThroughTheUnitAreStoredAndCounted) {
  auto unit = serve({"--http", "127.0.0.1:0"});
  const int port = std::atoi(WaitForLine(*unit, "status page http://127.0.0.1:").c_str());
  ASSERT_NE(port, 0) << unit->output();
  const std::string pdf = write("doc.pdf", quon_test::MakePdf(3));
  const std::string ps = write("doc.ps", quon_test::MakePostScript(2));
  const std::string gray = write("gray.pgm", MakePgm(40, 30, 100) + MakePgm(40, 30, 200));

  const auto printed = quon({"print", pdf, "--resolution", "72"});
  ASSERT_EQ(printed.exitCode, 0) << printed.err << unit->output();
  EXPECT_TRUE(Contains(printed.out, "job 1 submitted to the unit that serves the store"))
      << printed.out;
  EXPECT_TRUE(Contains(printed.out, "printed job 1 (" + pdf + "): 3 pages (ids 1-3)"))
      << printed.out;
  const auto imported = quon({"import", gray, "--resolution", "300"});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_TRUE(Contains(imported.out, "imported job 2 (" + gray + "): 2 pages (ids 4-5)"))
      << imported.out;
  const std::int64_t queued = submit({ps, "--resolution", "72", "--pages", "2", "--name", "one"});
  EXPECT_EQ(queued, 3);
  const json third = awaitJob(queued, {"stored", "failed"});
  EXPECT_EQ(third["state"], "stored") << third.dump();
  EXPECT_EQ(third["name"], "one");
  EXPECT_EQ(IdsOf(third), (std::set<int>{6}));
  EXPECT_EQ(third["pages_done"], 1);
  EXPECT_EQ(third["pages_total"], 1);
  EXPECT_EQ(storedBitmaps(), (std::set<int>{1, 2, 3, 4, 5, 6}));

  struct stat socket {};
  ASSERT_EQ(::stat((runtime_ + "/jobs.sock").c_str(), &socket), 0);
  EXPECT_EQ(socket.st_mode & 0777, 0660u) << "only the socket's owner and group may submit";

  const std::string metrics = quon_test::HttpRequest(port, "GET", "/metrics").body;
  EXPECT_EQ(Metric(metrics, "quon_jobs_total{state=\"stored\"}"), 3);
  EXPECT_EQ(Metric(metrics, "quon_jobs_total{state=\"failed\"}"), 0);
  EXPECT_EQ(Metric(metrics, "quon_job_pages_total"), 6);
  EXPECT_EQ(Metric(metrics, "quon_rip_seconds_count"), 3);
  EXPECT_EQ(Metric(metrics, "quon_rip_seconds_bucket{le=\"+Inf\"}"), 3);
  EXPECT_EQ(Metric(metrics, "quon_stores_total"), 6) << metrics;
  EXPECT_EQ(Metric(metrics, "quon_store_bytes_total"),
            4 * 144 * 72 * 4 + 2 * 40 * 30)  // four CMYK pages of 2 x 1 inch at 72 dpi, two gray
      << metrics;
  const std::string status = quon_test::HttpRequest(port, "GET", "/").body;
  EXPECT_TRUE(Contains(status, "<table id=\"jobs\">")) << status;
  EXPECT_TRUE(Contains(status, "<td>one</td><td>stored</td><td class=\"n\">1 of 1</td>")) << status;

  unit->signal(SIGTERM);
  EXPECT_EQ(unit->wait(), 0) << unit->output();
  // Without a unit, the commands run on the store themselves, as before.
  const auto alone = quon({"print", pdf, "--resolution", "72", "--pages", "1"});
  EXPECT_EQ(alone.exitCode, 0) << alone.err;
  EXPECT_FALSE(Contains(alone.out, "submitted")) << alone.out;
  EXPECT_EQ(quon({"jobs"}).exitCode, 1);
}

// A document Ghostscript refuses fails its job with Ghostscript's reason; a full queue refuses a
// job; a cancel at any moment (queued, rendering, stored) keeps nothing; bad options are refused
// before anything is queued.
TEST_F(JobsTest, BadInputFailsOrIsRefusedAndCancelKeepsNothing) {
  auto unit = serve({"--job-queue-limit", "2"});
  const std::string broken = write("broken.pdf", "%PDF-1.4\nno objects at all\n");
  const auto refused = quon({"print", broken});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(Contains(refused.err, "Ghostscript")) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "nothing was stored")) << refused.err;
  const json failed = find(jobs(), 1);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_TRUE(Contains(failed["reason"].get<std::string>(), "Ghostscript")) << failed.dump();

  const std::string endless = write("endless.ps", kEndlessDocument);
  const std::string pdf = write("doc.pdf", quon_test::MakePdf(2));
  const std::int64_t rendering = submit({endless});
  awaitJob(rendering, {"rendering"});
  const std::int64_t queued = submit({pdf, "--resolution", "72"});
  const auto full = quon({"submit", pdf});
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_TRUE(Contains(full.err, "the job queue is full: 2 jobs are queued or rendering"))
      << full.err;
  EXPECT_EQ(jobs().size(), 3u);

  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"submit", pdf, "--bits", "4"}, "--bits: 4 is not 8 or 1"},
           {{"submit", pdf, "--pages", "3-1"}, "--pages"},
           {{"submit", write("gray.pgm", MakePgm(4, 4, 1)), "--pages", "1"}, "--pages"},
           {{"submit", dir_ + "/missing.pgm"}, "cannot open " + dir_ + "/missing.pgm"},
           {{"cancel", "99"}, "no job 99"},
           {{"cancel", "1"}, "job 1 is failed already"},
       }) {
    const auto result = quon(args);
    EXPECT_NE(result.exitCode, 0) << args[0];
    EXPECT_TRUE(Contains(result.err, message)) << result.err;
  }
  EXPECT_EQ(jobs().size(), 3u);

  const auto cancelled = quon({"cancel", std::to_string(rendering)});
  EXPECT_EQ(cancelled.exitCode, 0) << cancelled.err;
  EXPECT_TRUE(Contains(cancelled.out, "is cancelled")) << cancelled.out;
  const json stored = awaitJob(queued, {"stored", "failed"});
  ASSERT_EQ(stored["state"], "stored") << stored.dump();
  EXPECT_EQ(storedBitmaps(), IdsOf(stored));
  const auto removed = quon({"cancel", std::to_string(queued)});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(storedBitmaps(), std::set<int>{});
  EXPECT_EQ(find(jobs(), queued)["state"], "cancelled");
  // A print through the unit that is interrupted cancels its job.
  ServiceProcess print({QUON_BINARY, "print", endless, "--store", store_},
                       {{"QUON_RUNTIME_DIR", runtime_}}, dir_ + "/print.log");
  const std::string submitted = WaitForLine(print, "job ");
  const std::int64_t printing = std::atoll(submitted.c_str());
  ASSERT_GT(printing, 0) << print.output();
  awaitJob(printing, {"rendering"});
  print.signal(SIGINT);
  EXPECT_EQ(print.wait(), 130) << print.output();
  EXPECT_EQ(awaitJob(printing, {"cancelled", "failed"})["state"], "cancelled");
  // A queued job cancelled before its turn never starts.
  const std::int64_t blocker = submit({endless});
  const std::int64_t waiting = submit({pdf});
  EXPECT_EQ(ok({"cancel", std::to_string(waiting)}),
            "job " + std::to_string(waiting) + " (" + pdf +
                ") is cancelled: cancelled before it started\n");
  ok({"cancel", std::to_string(blocker)});
  EXPECT_EQ(storedBitmaps(), std::set<int>{});
  unit->signal(SIGTERM);
  EXPECT_EQ(unit->wait(), 0) << unit->output();
}

// A client that may not reach the job socket (another user, not in the socket's group) is
// refused, and nothing is queued: the socket is 0660 even where the runtime directory lets
// others through.
TEST_F(JobsTest, AClientWithoutAccessToTheSocketIsRefused) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run a client as another user";
  }
  auto unit = serve();
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
  const std::string pdf = write("doc.pdf", quon_test::MakePdf(1));
  ASSERT_EQ(::chmod(pdf.c_str(), 0644), 0);
  const auto refused = kestrin::dovrel::quon::tool::RunChild(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", QUON_BINARY,
       "submit", pdf, "--store", store_},
      {{"QUON_RUNTIME_DIR", runtime_}}, std::chrono::seconds(60));
  EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
  EXPECT_TRUE(Contains(refused.err, "no unit serves the store")) << refused.err;
  EXPECT_EQ(jobs().size(), 0u);
  unit->signal(SIGTERM);
  EXPECT_EQ(unit->wait(), 0) << unit->output();
}

// The unit killed (SIGKILL) at random moments with jobs stored, rendering and queued: after each
// restart a stored job stays stored with its bitmaps, one that was rendering is failed with its
// pages removed, a queued one runs; the store keeps exactly the stored jobs' bitmaps.
TEST_F(JobsTest, AQueueKilledAtRandomMomentsRestartsAsItWas) {
  const std::string pdf = write("doc.pdf", quon_test::MakePdf(4));
  const std::string endless = write("endless.ps", kEndlessDocument);
  std::string rasters;
  for (int i = 0; i < 30; ++i) rasters += MakePgm(400, 300, 8 * i);
  const std::string gray = write("gray.pgm", rasters);
  std::mt19937 random(std::random_device{}());
  std::map<std::int64_t, std::set<int>> storedBefore;  // the stored jobs, and their bitmaps
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto unit = serve();
    std::vector<std::int64_t> submitted = {submit({pdf, "--resolution", "150"}), submit({gray}),
                                           submit({endless}), submit({pdf})};
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(random)));
    const json before = jobs();
    unit->signal(SIGKILL);
    unit->wait();
    unit = serve();
    const json after = jobs();
    for (const json& job : after) {
      const std::int64_t id = job["id"];
      const json earlier = find(before, id);
      const std::string state = job["state"];
      if (storedBefore.count(id) != 0 || (earlier.is_object() && earlier["state"] == "stored")) {
        EXPECT_EQ(state, "stored") << job.dump();
      }
      if (std::find(submitted.begin(), submitted.end(), id) == submitted.end()) continue;
      // A job may move on between the listing and the kill, never back, and nothing here cancels.
      EXPECT_NE(state, "cancelled") << job.dump();
      if (earlier.is_object() && earlier["state"] == "rendering") {
        EXPECT_NE(state, "queued") << job.dump();
      }
      if (state == "failed") {
        EXPECT_TRUE(Contains(job["reason"], "the unit stopped while it rendered the job"))
            << job.dump();
      }
    }
    // Let the queue run on: the endless job is cancelled, the others end.
    const json endlessJob = awaitJob(submitted[2], {"rendering", "failed", "cancelled"});
    if (endlessJob["state"] == "rendering") ok({"cancel", std::to_string(submitted[2])});
    std::set<int> kept;
    for (const std::int64_t id : submitted) {
      const json job = awaitJob(id, {"stored", "failed", "cancelled"});
      EXPECT_NE(job["state"], id == submitted[2] ? "stored" : "cancelled") << job.dump();
    }
    for (const json& job : jobs()) {
      if (job["state"] != "stored") continue;
      const std::set<int> ids = IdsOf(job);
      EXPECT_EQ(ids.size(), job["pages_done"].get<std::size_t>()) << job.dump();
      if (storedBefore.count(job["id"]) != 0) {
        EXPECT_EQ(ids, storedBefore[job["id"]]);
      }
      storedBefore[job["id"]] = ids;
      kept.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(storedBitmaps(), kept) << unit->output();
    unit->signal(SIGTERM);
    EXPECT_EQ(unit->wait(), 0) << unit->output();
  }
}

}  // namespace
