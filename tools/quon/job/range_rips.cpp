/*
 * Runs one sandboxed Ghostscript for each page list and presents its raster as a job input. The
 * constructor starts the processes, input() wraps one of them in a reader, and stopAll() ends
 * those that have not been reaped. Reader and stopAll() share the status kept in each Range:
 * whichever learns the exit status first records it there. The inputs refer to the ranges without
 * owning them, so the RangeRips must outlive them.
 */
#include "job/range_rips.h"

#include <signal.h>

#include <optional>
#include <stdexcept>

#include "process/ghostscript_reasons.h"

namespace kestrin::dovrel::quon::tool {

// Held by pointer in ranges_, so the references that an input keeps to its members stay valid
// while the vector grows. The process is declared after the sandbox and is therefore destroyed
// before it.
struct RangeRips::Range {
  Range(SandboxKind kind, const std::string& program, const Document& document, PageList list)
      : pages(std::move(list)), sandbox(kind, program, document.path) {}

  PageList pages;
  GhostscriptSandbox sandbox;
  std::unique_ptr<RasterProcess> rip;
  std::optional<int> status;  // once reaped
};

namespace {

// A range's pages as the job reads them: when the raster ends, the process must have ended well
// after rendering every page of its range.
class RangeInput final : public JobInput, private image::PageReader {
 public:
  RangeInput(RasterProcess& rip, const PageList& pages, std::optional<int>& status,
             const RasterPageReaderMaker& reader, std::string name)
      : rip_(rip),
        pages_(pages),
        status_(status),
        bytes_(rip, std::size_t{1} << 20),
        reader_(reader(bytes_, rip)),
        name_(std::move(name)) {}

  image::PageReader& pages() override { return *this; }
  const std::string& name() const override { return name_; }

 private:
  bool next(image::PageHeader& header) override {
    if (reader_->next(header)) {
      ++read_;
      return true;
    }
    // Recorded before the checks below can throw, so that stopAll() does not stop a reaped process
    // again and can still report its failure.
    status_ = rip_.wait();
    const std::string range = " (pages " + pages_.text() + ")";
    if (*status_ != 0) {
      throw std::runtime_error("Ghostscript failed on " + name_ + range + " (exit status " +
                               std::to_string(*status_) + ")" + GhostscriptSaid(rip_.messages()));
    }
    // A list without a count cannot be checked for missing pages: it falls back to the number
    // read, and the comparison passes.
    const int asked = pages_.count().value_or(read_);
    // An exit status of 0 is not enough: 9 pages read of a range of 10 fail the input here.
    if (read_ != asked) {
      throw std::runtime_error("Ghostscript rendered " + std::to_string(read_) + " of the " +
                               std::to_string(asked) + " pages " + pages_.text() + " of " + name_ +
                               GhostscriptSaid(rip_.messages()));
    }
    return false;
  }
  void decode(image::RowSink& sink) override { reader_->decode(sink); }

  RasterProcess& rip_;
  const PageList& pages_;
  std::optional<int>& status_;
  image::ByteReader bytes_;
  std::unique_ptr<image::PageReader> reader_;
  std::string name_;
  int read_ = 0;
};

}  // namespace

RangeRips::RangeRips(SandboxKind kind, const std::string& program, const Document& document,
                     const std::vector<PageList>& ranges,
                     const std::function<std::vector<std::string>(const GhostscriptSandbox&,
                                                                  const PageList&)>& options,
                     const std::atomic<bool>& interrupted, const std::string& marker,
                     RasterPageReaderMaker reader, std::string name)
    : reader_(std::move(reader)), name_(std::move(name)) {
  for (const PageList& pages : ranges) {
    auto range = std::make_unique<Range>(kind, program, document, pages);
    // The sandbox has to exist first, as the command, its options and the environment are all made
    // from it.
    range->rip =
        std::make_unique<RasterProcess>(range->sandbox.command(options(range->sandbox, pages)),
                                        range->sandbox.environment(), interrupted, marker + " ");
    ranges_.push_back(std::move(range));
  }
}

RangeRips::~RangeRips() { stopAll(); }

std::unique_ptr<JobInput> RangeRips::input(std::size_t index) {
  // An index out of range throws std::out_of_range.
  Range& range = *ranges_.at(index);
  return std::make_unique<RangeInput>(*range.rip, range.pages, range.status, reader_, name_);
}

std::string RangeRips::stopAll() {
  std::string reason;
  for (const std::unique_ptr<Range>& range : ranges_) {
    const int status = range->status ? *range->status : range->rip->stop();
    // Kept so that a second call, such as the destructor's after an explicit one, stops nothing
    // twice and returns the same reason.
    range->status = status;
    // 143 (128 + 15) and 137 (128 + 9) are the statuses of a process ended by SIGTERM or SIGKILL,
    // which count as stopped and not as failed.
    const bool stopped = status == 128 + SIGTERM || status == 128 + SIGKILL;
    // Only the first failure is kept, but the loop goes on so that the later processes are ended
    // too.
    if (status != 0 && !stopped && reason.empty()) {
      reason = "Ghostscript failed on " + name_ + " (pages " + range->pages.text() +
               ") (exit status " + std::to_string(status) + ")" +
               GhostscriptSaid(range->rip->messages());
    }
  }
  return reason;
}

}  // namespace kestrin::dovrel::quon::tool
