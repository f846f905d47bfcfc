// quon import: images and jobs (PNG, netpbm, TIFF; files, pipes, standard input) as persistent
// bitmaps.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include "cli/common_options.h"
#include "cli/interrupt.h"
#include "cli/text.h"
#include "command.h"
#include "files/input_file.h"
#include "files/input_pages.h"
#include "job/job_import.h"
#include "job/job_options.h"
#include "job/page_fit.h"
#include "jobs/job_pipelines.h"
#include "jobs/job_submission.h"
#include "server_owner/report_counter.h"
#include "server_owner/server_owner.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Stores images as persistent bitmaps, all of them or none. Import hands the inputs to a unit when
// one already serves the store; otherwise it starts a ServerOwner and drives a JobImport, where
// addInputs comes first and commit makes the result final. ImportSpooledInputs does the same work
// inside a serving unit, with its options rebuilt from the job record. Both give JobImport a
// function that opens inputs by index, and the two JobInput classes differ in the name they
// report.
std::string Describe(const ImportedPage& page) {
  const auto& info = page.info;
  return "imported " + page.source + " page " + std::to_string(page.number) + " as bitmap " +
         std::to_string(page.bitmapId) + " (" + std::to_string(info.getWidth()) + "x" +
         std::to_string(info.getHeight()) + " " + image::ToString(page.input.model) + ", " +
         std::to_string(info.getSeparations()) + " separations x " +
         std::to_string(info.getBitsPerSample()) + " bits, " + ToString(info.getType()) + " " +
         FormatRatio(info.getSize(), info.getSizeCompressed()) + ")";
}

// Says on standard error which pages have no resolution (their input gave none and --resolution
// was not given): a TIFF or PNG exported of them carries none either. One line per input.
void WarnWithoutResolution(const std::vector<ImportedPage>& pages) {
  std::vector<std::pair<std::string, std::vector<int>>> inputs;
  for (const ImportedPage& page : pages) {
    if (page.info.getResolution() > 0) continue;
    // Compares with the last group alone, so the pages of one input must be adjacent, as they are
    // in the order of the job. Pages 1 and 2 of a.ppm and page 1 of b.pam give two lines. A vector
    // rather than a map keeps the order of the inputs.
    if (inputs.empty() || inputs.back().first != page.source) inputs.push_back({page.source, {}});
    inputs.back().second.push_back(page.number);
  }
  for (const auto& [source, numbers] : inputs) {
    std::cerr << "quon import: warning: " << source
              << (numbers.size() == 1 ? ", page " : ", pages ") << FormatIds(numbers)
              << ": no resolution: give --resolution\n";
  }
}

// An input named on the command line, opened: the file or stream and its pages.
class OpenedInput final : public JobInput {
 public:
  OpenedInput(const std::string& path, const std::atomic<bool>& interrupted)
      : file_(path, interrupted), pages_(file_, image::DecodeLimits{}) {}
  image::PageReader& pages() override { return pages_.reader(); }
  const std::string& name() const override { return file_.name(); }

 private:
  // Declared before pages_, which reads from it: members are constructed in this order and
  // destroyed in reverse.
  InputFile file_;
  InputPages pages_;
};

ExitStatus Import(const Arguments& args) {
  if (args.positionals().empty()) throw UsageError("import takes one or more inputs");
  const auto& inputs = args.positionals();
  // Standard input can be read to its end just once, so a second "-" would find nothing left.
  // Checked before a server starts or a job is sent.
  if (std::count(inputs.begin(), inputs.end(), "-") > 1) {
    throw UsageError("standard input (-) can be given once");
  }
  const Settings settings = JobSettingsFrom(args);
  ImportOptions options;
  options.type = TypeFrom(args);
  // The default 0 lies outside the accepted range and stands for "not given", which leaves the
  // input's own resolution in force.
  options.resolution = args.integer("--resolution", 0, 1, 100000);
  options.depth = StoredDepthFrom(args);
  options.threads = ThreadsFrom(args);
  // A unit that serves the store takes the inputs as a job.
  if (const std::unique_ptr<JobsClient> unit = ServedUnitOf(settings)) {
    // Returns before this process starts a server of its own; the serving unit does the storing,
    // and SubmitAndWait reports the outcome.
    return SubmitAndWait(*unit, JobOptionsFrom(args, ::quon::jobs::v1::IMPORT), inputs, "imported",
                         std::cout);
  }
  Install(settings);
  // Constructed before the owner and so destroyed after it, which keeps the counter in place for
  // errors reported while the server starts or stops.
  ReportCounter reports;
  ServerOwner owner(settings);
  NoteUnfinishedJobs(owner.recovery(), "import");
  std::vector<ImportedPage> pages;
  // Taken once the server is up and read again before it shuts down, so the rate in the summary
  // covers reading, storing and persisting alone.
  const auto start = std::chrono::steady_clock::now();
  {
    // The inner block ends the job, then the progress line, then the interrupt guard, each before
    // what it depends on, and all of them before the owner is shut down.
    InterruptGuard interrupt;
    ImportProgress progress(stdout, ::isatty(STDOUT_FILENO) != 0);
    JobImport job(owner, options, interrupt.interrupted(), progress);
    try {
      const std::vector<std::string>& paths = args.positionals();
      try {
        // Inputs are opened by this function when the job asks for them, not all up front. It
        // captures by reference, which works because paths and interrupt both outlive the job's
        // use of it.
        job.addInputs(paths.size(), [&paths, &interrupt](std::size_t index) {
          return std::make_unique<OpenedInput>(paths[index], interrupt.interrupted());
        });
      } catch (const PageError& e) {
        // Covers addInputs alone: commit has not run yet, so the message can promise that nothing
        // was imported. Errors from commit pass on as they are.
        throw std::runtime_error(std::string("cannot import ") + e.what() +
                                 "; nothing was imported");
      }
      pages = job.commit();
    } catch (...) {
      // Ends the progress line on failure as well, so that the error message does not land in the
      // middle of it.
      progress.finish();
      throw;
    }
    progress.finish();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Comes before any output, so a failing shutdown prints no list of imported pages, and before
  // the count is read, so errors reported while stopping are included.
  owner.shutdown();
  for (const ImportedPage& page : pages) std::cout << Describe(page) << "\n";
  std::cout << ImportSummary("imported", pages, seconds) << "\n";
  WarnWithoutResolution(pages);
  // By now the pages are persistent and listed. Reported errors change the exit status but do not
  // undo the import.
  if (reports.count() > 0) {
    throw std::runtime_error("the server reported " + std::to_string(reports.count()) +
                             " errors (see above)");
  }
  return ExitStatus::OK;
}

const CommandRegistration kImport{{
    "import",
    "import INPUT... [--bits auto|1|8] [--type TYPE] [--resolution DPI] [--threads N] "
    "[--store DIR] [server flags]",
    "store images and print jobs (PNG, PBM, PGM, PPM, PAM, TIFF) as persistent bitmaps",
    "Starts a server on the store and stores every page of the inputs as a new bitmap, in\n"
    "order, through shared memory like a RIP, with a thumbnail; then makes them persistent\n"
    "through the administration server as one job, so they outlive the command.\n"
    "\n"
    "An input is a file, a FIFO or pipe named on the command line, or - for standard input\n"
    "(gs -r600 -sDEVICE=pamcmyk32 -o - doc.pdf | quon import - --resolution 600). A file or\n"
    "stream may hold several images one after another (PNM and PAM pages, as a RIP writes\n"
    "them; PNG), and a TIFF file several pages: each becomes one bitmap. A stream is read as it\n"
    "comes, a row at a time, straight into the page's shared memory; pages are stored on other\n"
    "threads while the next is read, and several inputs are read on several threads at once\n"
    "(--threads), the job and its bitmap ids keeping the order of the inputs and of their pages.\n"
    "\n"
    "Light becomes ink: a gray image gives 1 separation (ink = white - gray), an RGB image 3\n"
    "(C, M, Y), CMYK (PAM tuple type CMYK, separated TIFF) 4, other inks as they are (a\n"
    "separated TIFF of up to 8 inks as its InkSet or NumberOfInks counts them, a PAM of more than\n"
    "4 channels or tuple type DEVICEN); transparency is laid over white paper.\n"
    "\n"
    "A job is stored at one depth, decided for the whole job. With --bits auto (the default) a\n"
    "job whose every page is bilevel (samples all 0 or the largest value: halftoned pages, 1-bit\n"
    "images) is stored at 1 bit per sample; a job with a contone page is stored contone: every\n"
    "page at the depth its input gives (a blank, solid or halftoned page too), a 1-bit image at\n"
    "8 bits, as quon print --bits 8 does. The pages stored at 1 bit before a job's first contone\n"
    "page are then stored again, as new bitmaps in the job's order. --bits 8 keeps the depth\n"
    "each input gives (1, 2, 4, 8 or 16); --bits 1 refuses a page that is not bilevel.\n"
    "\n"
    "The resolution is the input's (TIFF, PNG) unless --resolution gives one; a page without one\n"
    "(a netpbm stream, such as Ghostscript's on a pipe) is said on standard error (\"no\n"
    "resolution: give --resolution\"), and the TIFF and PNG files exported of it carry none.\n"
    "\n" +
        PageWindowHelp() +
        " A page that does not fit is refused before it is read.\n"
        "\n"
        "All or nothing: when one page cannot be read or stored, or the command is interrupted,\n"
        "nothing is imported; when it is killed, the next start of a server on the store removes\n"
        "what it stored. On a terminal a progress line shows pages and MB/s.\n"
        "\n"
        "While a unit serves the store (quon serve), the inputs go to it as one job instead, and\n"
        "the command waits until the job is stored (quon submit --wait): an interruption cancels\n"
        "the job, and nothing of it is kept.",
    {"INPUT...", "image files, FIFOs or pipes, or - for standard input"},
    WithServerOptions({
        BitsOption(),
        TypeOption(),
        {"--resolution", "DPI", "resolution to record (default: the input's, else none)"},
        ThreadsOption(),
    }),
    Import,
}};

// An input of a served unit's job: its spooled file, named by the label its sender gave.
class SpooledInput final : public JobInput {
 public:
  SpooledInput(const std::string& path, std::string label, const std::atomic<bool>& interrupted)
      : label_(std::move(label)), file_(path, interrupted), pages_(file_, image::DecodeLimits{}) {}
  image::PageReader& pages() override { return pages_.reader(); }
  const std::string& name() const override { return label_; }

 private:
  // What name() returns in place of the file's own name, so messages show what the sender called
  // the input and not the path of the spooled copy.
  std::string label_;
  InputFile file_;
  InputPages pages_;
};

}  // namespace

// A served unit's import job: the spooled inputs stored as Import stores files.
std::vector<ImportedPage> ImportSpooledInputs(ServerOwner& owner, const JobRun& run) {
  const JobRecord& job = run.job;
  // The record's fields are turned back into flags so that TypeFrom, StoredDepthFrom and
  // ThreadsFrom apply the same rules and defaults as on the command line. An empty type or 0
  // threads is left out, and the default then decides.
  Arguments args;
  if (!job.type.empty()) args.set("--type", job.type);
  if (job.threads > 0) args.set("--threads", std::to_string(job.threads));
  // Any value other than 1 or 8 sets no flag and so means the default depth choice.
  if (job.bits == 1 || job.bits == 8) args.set("--bits", std::to_string(job.bits));
  ImportOptions options;
  options.type = TypeFrom(args);
  // Copied without a range check; 0 means none given, as in Import.
  options.resolution = job.resolution;
  options.depth = StoredDepthFrom(args);
  options.threads = ThreadsFrom(args);
  options.keepMemoryWarm = true;
  // The job's cancel flag takes the place of Import's interrupt flag. The owner and the progress
  // belong to the caller, so neither is shut down or finished here.
  JobImport import(owner, options, run.cancelled, run.progress);
  try {
    import.addInputs(job.inputs.size(), [&job, &run](std::size_t index) {
      // The path and the label are taken at the same index, so both lists have to keep the order
      // of the inputs.
      return std::make_unique<SpooledInput>(job.inputPath(index), job.inputs[index],
                                            run.cancelled);
  });
}
catch (const PageError& e) {
  throw std::runtime_error(std::string("cannot import ") + e.what() + "; nothing was imported");
}
// Outside the try block, as errors at this stage are not about opening or reading an input. The
// caller's beforePersist goes along to commit, which Import calls without one.
return import.commit(run.beforePersist);
}  // namespace kestrin::dovrel::quon::tool

}  // namespace kestrin::dovrel::quon::tool
