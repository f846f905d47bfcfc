#include "job/synthetic_job.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/exit_status.h"
#include "format/file_layout.h"
#include "format/test_page.h"
#include "job/open_bitmap.h"
#include "job/page_buffers.h"
#include "job/page_fit.h"
#include "job/page_queue.h"
#include "job/page_store.h"
#include "job/read_back_check.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon::tool {

using iface::quoni::BitmapInfo;
using iface::quoni::OpenMode;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

testpage::PageSpec PageSpecOf(const JobSpec& jobSpec, int seed) {
  testpage::PageSpec page;
  page.kind =
      jobSpec.bitsPerSample == 1 ? testpage::PageKind::HALFTONE : testpage::PageKind::CONTONE;
  page.resolution = jobSpec.resolution;
  page.separations = jobSpec.separations;
  page.bitsPerSample = jobSpec.bitsPerSample;
  page.type = jobSpec.type;
  page.seed = static_cast<std::uint64_t>(seed);
  return page;
}

namespace {

// Renders lines [first, first + count) of a page on up to kRenderThreads threads at once (the
// caller's and threads of its own), as a RIP renders the bands of a page side by side: a page
// rendered straight into its window holds the window a fraction as long. Runs of fewer than
// 2 * kMinLines lines are rendered on the caller alone.
void RenderLines(const testpage::PageRender& render, std::size_t first, std::size_t count,
                 std::uint8_t* page) {
  constexpr std::size_t kRenderThreads = 4, kMinLines = 1024;
  const std::size_t parts = std::clamp<std::size_t>(count / kMinLines, 1, kRenderThreads);
  const std::size_t per = (count + parts - 1) / parts;
  std::vector<std::thread> helpers;
  for (std::size_t part = 1; part < parts; ++part) {
    const std::size_t start = first + part * per;
    const std::size_t lines = std::min(per, first + count - start);
    helpers.emplace_back([&render, start, lines, page] { render.render(start, lines, page); });
  }
  render.render(first, std::min(per, count), page);
  for (std::thread& helper : helpers) helper.join();
}

// Pages are rendered ahead into one buffer fewer than the windows that fit the budget (one for
// each writer at most, and at least one): the next pages are rendered while the windows store and
// load others, and the buffers take less memory than the windows. Each buffer is fresh memory
// that the kernel clears on first use, which a short job pays for once per buffer.
int RenderBuffers(const JobSpec& jobSpec, std::int64_t window, std::int64_t limit) {
  return static_cast<int>(std::clamp<std::int64_t>(limit / window - 1, 1, jobSpec.threads));
}

// The state the job's threads share. Thread-safe as its members are.
class JobRun {
 public:
  JobRun(ServerOwner& owner, const JobSpec& jobSpec, Progress& progress,
         const std::atomic<bool>& interrupted)
      : owner_(owner),
        spec_(jobSpec),
        progress_(progress),
        interrupted_(interrupted),
        budget_(JobWindowLimit(CurrentSettings().sharedMemorySize)),
        description_(testpage::A4PageInfo(PageSpecOf(jobSpec, 0))),
        buffers_(static_cast<std::size_t>(description_.getSize()),
                 RenderBuffers(jobSpec, WindowSizeFor(description_, budget_), budget_.limit())),
        pages_(static_cast<std::size_t>(jobSpec.pages)),
        reports_(static_cast<std::size_t>(jobSpec.pages)),
        mark_(owner.beginJob()) {}
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  void writer() {
    guarded([this] {
      for (int index = next_++; index < spec_.pages && !stopping(); index = next_++) {
        pages_[index] = StorePage(
            owner_.quon(), description_,
            [this](int bitmapId) {
              auto render = std::make_shared<testpage::PageRender>(PageSpecOf(spec_, bitmapId));
              return PageSource{render->lines(),
                                [render](std::size_t first, std::size_t count, std::uint8_t* page) {
                                  RenderLines(*render, first, count, page);
                                }};
            },
            owner_.memory(), budget_, buffers_, *mark_);
        reports_[index].bitmapId = pages_[index].bitmapId;
        reports_[index].size = pages_[index].info.getSize();
        reports_[index].stored = pages_[index].info.getSizeCompressed();
        reports_[index].storeSeconds = pages_[index].storeSeconds;
        progress_.pageWritten();
        queue_.push(index);
      }
    });
  }

  void reader() {
    guarded([this] {
      int index = 0;
      while (queue_.pop(index) && !stopping()) {
        check(pages_[index], reports_[index]);
        progress_.pageChecked();
      }
    });
  }

  void writersDone() { queue_.close(); }

  // Records a failure (the first one is kept) and stops every thread.
  void fail(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (!failure_) failure_ = failure;
    failed_ = true;
  }

  // Throws the first failure, or InterruptedError.
  void rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
    if (interrupted_) throw InterruptedError("interrupted; the job's pages were not kept");
  }

  JobReport finish(double seconds) {
    JobReport report;
    report.pages = reports_;
    for (const StoredPage& page : pages_) {
      report.persisted.push_back(page.bitmapId);
      if (page.thumbnailNumber >= 0) ++report.thumbnails;
    }
    owner_.persist(report.persisted);
    mark_->commit();  // from here on no start removes the pages
    report.checkedReads = checkedReads_;
    report.peakWindowBytes = budget_.peakOpen();
    report.windowLimit = budget_.limit();
    report.seconds = seconds;
    return report;
  }

  // Drops the job's handles (pages not made persistent are removed by the server), then ends
  // the job's mark (nothing after the commit; a page left keeps it for the next start).
  void release() {
    pages_.clear();
    mark_->end();
  }

 private:
  bool stopping() const { return interrupted_ || failed_; }

  template <typename Work>
  void guarded(Work work) {
    try {
      work();
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // Reads the page back both ways and checks each read against what was written, at a part of
  // a pass over the page (read_back_check.h): the page's sampled lines, and the stored stream
  // whole against the checksum its store recorded.
  void check(const StoredPage& page, PageReport& report) {
    auto bitmap = owner_.quon().attach(page.bitmapId, "");
    if (!bitmap)
      throw std::runtime_error("bitmap " + std::to_string(page.bitmapId) + " does not attach");
    const std::int64_t window = WindowSizeFor(page.info, budget_);
    {
      Reservation reservation(budget_, window);
      const auto start = Clock::now();
      OpenBitmap open(*bitmap, OpenMode::READ, page.info.getSize(), window, owner_.memory(),
                      budget_);
      report.loadSeconds = SecondsSince(start);
      if (SampledLinesChecksum(page.info, open.data()) != page.sampleChecksum) {
        throw std::runtime_error("bitmap " + std::to_string(page.bitmapId) +
                                 " reads back other bytes than were written");
      }
      open.close();
    }
    const int stored = page.info.getSizeCompressed();
    {
      Reservation reservation(budget_, stored);
      const auto start = Clock::now();
      OpenBitmap open(*bitmap, OpenMode::READ_COMPRESSED, stored, stored, owner_.memory(), budget_);
      report.compressedLoadSeconds = SecondsSince(start);
      if (StoredStreamChecksum(page.info, open.data(), open.size()) != page.streamChecksum) {
        throw std::runtime_error("bitmap " + std::to_string(page.bitmapId) +
                                 " reads back another stored stream than its store wrote");
      }
      open.close();
    }
    checkedReads_ += 2;
  }

  ServerOwner& owner_;
  const JobSpec& spec_;
  Progress& progress_;
  const std::atomic<bool>& interrupted_;
  WindowBudget budget_;
  const BitmapInfo description_;  // of every page; the render seeds each with its bitmap id
  PageBuffers buffers_;
  PageQueue queue_;
  std::atomic<int> next_{0};
  std::vector<StoredPage> pages_;    // each element written by one writer, read after the queue
  std::vector<PageReport> reports_;  // likewise; the loads by one reader
  std::unique_ptr<JobMark> mark_;    // from the job's first page until it commits or ends
  std::atomic<int> checkedReads_{0};
  std::atomic<bool> failed_{false};
  std::mutex failureMutex_;
  std::exception_ptr failure_;  // guarded by failureMutex_; read after the threads are joined
};

}  // namespace

std::int64_t JobWindowLimit(std::int64_t sharedMemorySize) {
  return std::min(sharedMemorySize / 4 * 3, kServerPageMemory);
}

SyntheticJob::SyntheticJob(ServerOwner& owner, const JobSpec& jobSpec, Progress& progress,
                           const std::atomic<bool>& interrupted)
    : owner_(owner), spec_(jobSpec), progress_(progress), interrupted_(interrupted) {}

JobReport SyntheticJob::run() {
  JobRun job(owner_, spec_, progress_, interrupted_);
  const auto start = Clock::now();
  {
    std::vector<std::thread> writers, readers;
    try {
      for (int i = 0; i < spec_.threads; ++i) readers.emplace_back([&job] { job.reader(); });
      for (int i = 0; i < spec_.threads; ++i) writers.emplace_back([&job] { job.writer(); });
    } catch (...) {
      job.fail(std::current_exception());  // the threads that did start stop and are joined
    }
    for (std::thread& writer : writers) writer.join();
    job.writersDone();
    for (std::thread& reader : readers) reader.join();
  }
  progress_.finish();
  try {
    job.rethrow();
    JobReport report = job.finish(SecondsSince(start));
    job.release();
    return report;
  } catch (...) {
    try {
      job.release();
    } catch (const std::exception&) {
      // The job's own failure is the one to report; a mark left behind only has the next start
      // look for pages that are gone.
    }
    throw;
  }
}

}  // namespace kestrin::dovrel::quon::tool
