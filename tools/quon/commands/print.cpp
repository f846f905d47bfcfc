// quon print: a PDF or PostScript document rendered by Ghostscript, stored as one job.

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>

#include "cli/common_options.h"
#include "cli/interrupt.h"
#include "cli/text.h"
#include "command.h"
#include "image/byte_reader.h"
#include "image/stream_page_reader.h"
#include "job/job_import.h"
#include "job/job_options.h"
#include "job/page_fit.h"
#include "jobs/job_pipelines.h"
#include "jobs/job_submission.h"
#include "process/ghostscript.h"
#include "process/ghostscript_reasons.h"
#include "process/ghostscript_sandbox.h"
#include "process/packed_cmyk_pages.h"
#include "process/raster_process.h"
#include "server_owner/report_counter.h"
#include "server_owner/server_owner.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Renders one document with Ghostscript and stores its pages as a single job, for the print
// command and for a served unit's spooled print job. Both entry points, Print and
// PrintSpooledDocument, check the page list, start a RasterProcess and pass it with a JobImport to
// Render, which pulls pages from the pipe into the job. Render does not commit: its caller does so
// after Render returns, so an exception on the way leaves an uncommitted job. Print first offers
// the document to a unit that serves the store, and runs Ghostscript itself if there is none.
RenderOptions RenderOptionsFrom(const Arguments& args) {
  if (args.positionals().size() != 1) throw UsageError("print takes one document");
  RenderOptions render;
  render.resolution = args.integer("--resolution", 600, 10, 4800);
  render.bitsPerSample = args.integer("--bits", 8, 1, 8);
  // The range check above lets 2 to 7 through, so they are refused here.
  if (render.bitsPerSample != 1 && render.bitsPerSample != 8) {
    throw UsageError("--bits: " + std::to_string(render.bitsPerSample) + " is not 8 or 1");
  }
  // Without the option the list stays empty as an optional, which the rest of the code reads as
  // all pages.
  if (args.has("--pages")) render.pages = PageList::Parse(args.text("--pages", ""));
  return render;
}

// A marker of Ghostscript's page-size lines that its messages do not hold by chance.
std::string PageSizeMarker() {
  std::uint64_t random = 0;
  // Both an error, which is -1, and a short read fail this comparison. The clock then gives a
  // value that still differs from run to run.
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    random =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char text[40];
  // The double percent sign prints one, and the number is padded to 16 hex digits, so the marker
  // is 27 characters long and fits the buffer with its terminator.
  std::snprintf(text, sizeof text, "%%quon-page-%016llx", static_cast<unsigned long long>(random));
  return text;
}

// The page sizes Ghostscript reports beside its bitcmyk raster: one line for every page it
// transmits. A PDF's pages not in the page list are never drawn; a PostScript document's are, and
// the device drops them, so of its lines only those of listed pages go with raster.
PackedCmykPages::SizeSource PageSizesOf(RasterProcess& rip, const Document& document,
                                        const RenderOptions& render) {
  // True just when lines have to be passed over. It implies that a page list exists, which the
  // dereference of pages below depends on.
  const bool skipped = document.kind == DocumentKind::POSTSCRIPT && render.pages.has_value();
  // The returned source holds a reference to the process and must not outlive it; the page list is
  // copied. It is mutable because it counts the lines between calls.
  return [&rip, skipped, pages = render.pages, reported = 0]() mutable -> std::optional<PixelSize> {
    for (;;) {
      const std::optional<std::string> line = rip.markedLine();
      if (!line) return std::nullopt;
      ++reported;
      PixelSize size;
      char end = 0;
      // The extra %c catches anything after the second number: "4960 7016" converts two items and
      // passes, "4960 7016x" converts three and "4960" one, and both of those are refused.
      if (std::sscanf(line->c_str(), " %d %d%c", &size.width, &size.height, &end) != 2) {
        throw std::runtime_error("Ghostscript reported a page size as '" + line->substr(0, 40) +
                                 "'");
      }
      if (!skipped || pages->contains(reported)) return size;
    }
  };
}

// Refuses a page list that reaches beyond a PDF's last page, before anything is rendered.
void CheckPagesInDocument(const RenderOptions& render, const Document& document,
                          const std::string& name, const GhostscriptSandbox& sandbox) {
  // A PostScript document passes unchecked here; Render compares its page count with the list once
  // the pages are in.
  if (!render.pages || document.kind != DocumentKind::PDF) return;
  std::string messages;
  const std::optional<int> count = PdfPageCount(sandbox, messages);
  if (!count) {
    throw std::runtime_error("Ghostscript finds no page in " + name + GhostscriptSaid(messages) +
                             "\nnothing was stored");
  }
  // For a ten-page PDF, the list 1-12 is refused here. Both callers run this check before they
  // start the rendering process, so the refusal costs one page count and no raster.
  if (render.pages->highest() > *count) {
    throw std::runtime_error("--pages " + render.pages->text() + ": " + name + " has " +
                             std::to_string(*count) + (*count == 1 ? " page" : " pages") +
                             "; nothing was stored");
  }
}

// Stores the pages of the document as they come from Ghostscript's pipe.
void Render(JobImport& job, RasterProcess& rip, const Document& document, const std::string& name,
            const RenderOptions& render, const std::atomic<bool>& interrupted) {
  // A lambda, not a string, so that the messages are read when an error is built, after the
  // process has been waited for or stopped.
  const auto said = [&rip] { return GhostscriptSaid(rip.messages()); };
  // Builds the exception without throwing it, so that the throw stays visible at the places that
  // use it.
  const auto failed = [&](int status) {
    return std::runtime_error("Ghostscript failed on " + name + " (exit status " +
                              std::to_string(status) + ")" + said() + "\nnothing was stored");
  };
  image::ByteReader bytes(rip, std::size_t{1} << 20);
  // Empty output is settled before a page reader is made. The exit status separates the two
  // causes: nonzero is a failure of Ghostscript, zero means it ran and drew no page, for which a
  // page list is the likely reason.
  if (bytes.atEnd()) {
    const int status = rip.wait();
    if (status != 0) throw failed(status);
    const std::string beyond =
        render.pages ? " (--pages " + render.pages->text() + " lies beyond its last page?)" : "";
    throw std::runtime_error("Ghostscript rendered no page of " + name + beyond + said() +
                             "\nnothing was stored");
  }
  try {
    // The packed 1-bit raster does not carry its page sizes, so they come from the marked lines.
    // The 8-bit stream describes its own pages and needs no such source.
    if (render.bitsPerSample == 1) {
      PackedCmykPages pages(bytes, PageSizesOf(rip, document, render), image::DecodeLimits{});
      job.add(pages, name);
    } else {
      image::StreamPageReader pages(bytes, image::DecodeLimits{});
      job.add(pages, name);
    }
  } catch (const InterruptedError&) {
    // An interruption is passed on unchanged, without the quoted messages that would make it look
    // like a failed document.
    rip.stop();
    throw;
  } catch (const std::exception& e) {
    // The process is stopped before the cause is chosen, because its exit status decides which
    // error is reported.
    const int status = rip.stop();
    // An interruption can also surface as another error, such as a raster that breaks off, so the
    // flag is consulted before Ghostscript or its output is blamed.
    if (interrupted) throw InterruptedError("interrupted; none of the job's pages were kept");
    // 143 and 137 are the shell-style statuses of a process ended by SIGTERM or SIGKILL, which the
    // stop above can cause itself, so they say nothing about the document. Another nonzero status
    // is Ghostscript's own failure and explains a broken raster better than the reader's error
    // does. Otherwise the reader's error is the cause given.
    const bool stopped = status == 128 + SIGTERM || status == 128 + SIGKILL;
    if (status != 0 && !stopped) throw failed(status);
    throw std::runtime_error(std::string(e.what()) + " (in the raster Ghostscript wrote)" + said() +
                             "\nnothing was stored");
  }
  // The status counts even when the raster was read to its end: Ghostscript can fail after its
  // last complete page, and the job must not be committed then.
  const int status = rip.wait();
  if (status != 0) throw failed(status);
  // A page list longer than the document: Ghostscript renders what there is and says nothing
  // of a PostScript document's missing pages.
  const std::optional<int> asked = render.pages ? render.pages->count() : std::nullopt;
  // With --pages 1-5 on a PostScript document of three pages, asked is 5 and pageCount is 3, so
  // the job fails. A list for which count gives no number skips the comparison.
  if (asked && job.pageCount() < *asked) {
    throw std::runtime_error("--pages " + render.pages->text() + " names " +
                             std::to_string(*asked) + " pages, and Ghostscript rendered " +
                             std::to_string(job.pageCount()) + ": " + name + " has fewer pages" +
                             said() + "\nnothing was stored");
  }
}

ExitStatus Print(const Arguments& args) {
  // Comes first because it makes sure that there is exactly one positional argument; the indexing
  // of positionals below relies on that.
  const RenderOptions render = RenderOptionsFrom(args);
  const Settings settings = JobSettingsFrom(args);
  ImportOptions options;
  options.type = TypeFrom(args);
  options.resolution = render.resolution;
  options.depth = render.bitsPerSample == 1 ? StoredDepth::BILEVEL : StoredDepth::AS_GIVEN;
  options.threads = ThreadsFrom(args);
  const std::string& name = args.positionals()[0];
  // Checked before a unit is looked for, so an unusable document is refused here and not queued as
  // a job.
  const Document document = CheckDocument(name);
  // A unit that serves the store takes the document as a job.
  if (const std::unique_ptr<JobsClient> unit = ServedUnitOf(settings)) {
    return SubmitAndWait(*unit, JobOptionsFrom(args, ::quon::jobs::v1::PRINT), {name}, "printed",
                         std::cout);
  }
  const std::string program = FindGhostscript();
  const GhostscriptSandbox sandbox(ChooseSandbox(), program, document.path);
  CheckPagesInDocument(render, document, name, sandbox);
  Install(settings);
  // Declared before the server's owner, so it exists from the server's start to its shutdown; the
  // count is read at the very end.
  ReportCounter reports;
  // Held in an optional so that it can be ended before the function returns.
  std::optional<InterruptGuard> interrupt(std::in_place);
  // Ghostscript starts first: its own start-up runs beside the server's. Until the job reads
  // the pipe, Ghostscript waits on it; it ends with the command in any case.
  const std::string marker = PageSizeMarker();
  // The marker given to RenderArguments and the prefix given to the process must be the same
  // string. The space belongs to the prefix, so what is left of a line starts with the width.
  RasterProcess rip(sandbox.command(RenderArguments(render, sandbox, marker)),
                    sandbox.environment(), interrupt->interrupted(), marker + " ");
  ServerOwner owner(settings);
  NoteUnfinishedJobs(owner.recovery(), "print");
  std::vector<ImportedPage> pages;
  // Taken once the server is up, so its start-up does not lower the pages per second. The time
  // includes the commit.
  const auto start = std::chrono::steady_clock::now();
  {
    ImportProgress progress(stdout, ::isatty(STDOUT_FILENO) != 0);
    try {
      // The job lives inside the try block, so on success and on failure it is destroyed before
      // progress.finish runs.
      JobImport job(owner, options, interrupt->interrupted(), progress);
      Render(job, rip, document, name, render, interrupt->interrupted());
      // Reached when Render returns normally, which means that the pages were read, the exit
      // status was 0 and a counted page list was complete.
      pages = job.commit();
    } catch (...) {
      // Ends the progress display before the exception leaves, so that the error message does not
      // land in it.
      progress.finish();
      throw;
    }
    progress.finish();
  }
  // The commit has returned, so there is no unfinished job left for an interruption to give up.
  interrupt.reset();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  owner.shutdown();
  // Reached with an empty list when the import accepted the raster but committed no page, a case
  // that the check for empty output in Render does not cover.
  if (pages.empty()) {
    throw std::runtime_error("Ghostscript rendered no page of " + args.positionals()[0]);
  }
  for (const ImportedPage& page : pages) {
    const auto& info = page.info;
    std::cout << "printed page " << page.number << " as bitmap " << page.bitmapId << " ("
              << info.getWidth() << "x" << info.getHeight() << " CMYK at " << render.resolution
              << " dpi, " << info.getBitsPerSample() << " bits, " << ToString(info.getType()) << " "
              << FormatRatio(info.getSize(), info.getSizeCompressed()) << ")\n";
  }
  std::cout << ImportSummary("printed " + args.positionals()[0] + ":", pages, seconds)
            << "; the job is persistent\n";
  // The pages are persistent and already listed at this point. The throw does not undo them; it
  // makes the command fail, so that a script notices the reported errors.
  if (reports.count() > 0) {
    throw std::runtime_error("the server reported " + std::to_string(reports.count()) +
                             " errors (see above)");
  }
  return ExitStatus::OK;
}

// PageWindowHelp is called while this object is initialised, before main in an ordinary program.
// It must not depend on dynamically initialised globals of other source files, whose order is not
// fixed. The defaults and ranges quoted here repeat those in RenderOptionsFrom.
const CommandRegistration kPrint{{
    "print",
    "print DOCUMENT [--resolution DPI] [--bits 8|1] [--type TYPE] [--pages LIST] "
    "[--threads N] [--store DIR] [server flags]",
    "render a PDF or PostScript document with Ghostscript and store it as one job",
    "Prints a real document as one job of a RIP unit: runs Ghostscript (the Debian package\n"
    "ghostscript, a separate program) on DOCUMENT in a sandbox, reads its CMYK raster from a\n"
    "pipe and writes each page as it comes, a row at a time, straight into the shared memory of\n"
    "a new bitmap; stores it with a thumbnail added through the file path, on other threads\n"
    "while the next page renders; and makes the job persistent through the administration\n"
    "server. Reports the pages per second.\n"
    "\n"
    "A document is untrusted: Ghostscript runs in its safe mode with a private directory of its\n"
    "own (made 0700 for the job, removed after it) as its only writable place and TMPDIR, only\n"
    "the document to read beside its own files, an environment of its own, and its standard\n"
    "output as the only way out; where bwrap (the Debian package bubblewrap) is installed, also\n"
    "inside bwrap, with a read-only root of the system's programs, libraries and fonts, no\n"
    "network and no capabilities. QUON_GS_SANDBOX=auto (the default), bwrap or ghostscript\n"
    "(Ghostscript's own file lists alone) chooses. Ghostscript, and whatever else the command\n"
    "starts, ends with the command however it ends.\n"
    "\n"
    "--bits 8 (the default) stores CMYK contone, 8 bits per sample (Ghostscript's pamcmyk32);\n"
    "--bits 1 stores Ghostscript's halftone at 1 bit per sample (its packed bitcmyk device, each\n"
    "page's size as Ghostscript reports it). --pages takes page numbers and ranges in\n"
    "increasing order (1,3,5-7 or 4-); a list that reaches past a PDF's last page is refused\n"
    "before anything is rendered, and a PostScript document that has fewer pages than the list\n"
    "names fails. All or nothing: when Ghostscript fails or writes what is not a raster, or the\n"
    "command is interrupted, nothing of the job is kept, and the lines of Ghostscript's\n"
    "messages that give the reason are quoted.\n"
    "\n"
    "A job is stored at one depth: every page at the depth --bits gives, a blank or solid page\n"
    "too (quon import --bits auto keeps a job uniform the same way).\n"
    "\n" +
        PageWindowHelp() +
        " A page that does not fit is refused before its raster is read.\n"
        "\n"
        "While a unit serves the store (quon serve), the document goes to it as a job instead,\n"
        "and the command waits until the job is stored (quon submit --wait): an interruption\n"
        "cancels the job, and nothing of it is kept.",
    {"DOCUMENT", "the PDF or PostScript document"},
    WithServerOptions({
        {"--resolution", "DPI",
         "resolution to render at, 10 to 4800 (default 600; what fits: see above)"},
        {"--bits",
         "B",
         "8: CMYK contone (default); 1: halftoned CMYK, 1 bit per sample",
         {"8", "1"}},
        TypeOption(),
        {"--pages", "LIST", "the pages to print, such as 1,3,5-7 or 4- (default: all)"},
        ThreadsOption(),
    }),
    Print,
}};

}  // namespace

// A served unit's print job: the spooled document rendered as Print renders one.
std::vector<ImportedPage> PrintSpooledDocument(ServerOwner& owner, const JobRun& run) {
  // Does not look for a serving unit as Print does, since it already runs a unit's own job. The
  // owner belongs to the caller and is not shut down here.
  const JobRecord& job = run.job;
  RenderOptions render;
  // A resolution that is not positive takes the default of the command. Likewise a depth other
  // than 1 becomes 8, so unlike on the command line it is not refused.
  render.resolution = job.resolution > 0 ? job.resolution : 600;
  render.bitsPerSample = job.bits == 1 ? 1 : 8;
  if (!job.pages.empty()) render.pages = PageList::Parse(job.pages);
  // An argument list is made up from the record so that TypeFrom and ThreadsFrom apply the same
  // parsing and defaults as for the command. A field that is not set adds no option.
  Arguments args;
  if (!job.type.empty()) args.set("--type", job.type);
  if (job.threads > 0) args.set("--threads", std::to_string(job.threads));
  ImportOptions options;
  options.type = TypeFrom(args);
  options.resolution = render.resolution;
  options.depth = render.bitsPerSample == 1 ? StoredDepth::BILEVEL : StoredDepth::AS_GIVEN;
  options.threads = ThreadsFrom(args);
  options.keepMemoryWarm = true;
  // The name goes into messages, while the path below is the file that is opened, so errors speak
  // of the document as it was submitted. at throws when the job has no input.
  const std::string& name = job.inputs.at(0);
  const Document document = CheckDocument(job.inputPath(0));
  const GhostscriptSandbox sandbox(ChooseSandbox(), FindGhostscript(), document.path);
  CheckPagesInDocument(render, document, name, sandbox);
  const std::string marker = PageSizeMarker();
  // The job's cancel flag takes the place of the interrupt flag, here and in the import and Render
  // below, so a cancelled job ends along the same path as an interrupted command.
  RasterProcess rip(sandbox.command(RenderArguments(render, sandbox, marker)),
                    sandbox.environment(), run.cancelled, marker + " ");
  JobImport import(owner, options, run.cancelled, run.progress);
  Render(import, rip, document, name, render, run.cancelled);
  // beforePersist is handed to the commit, so it plays no part when rendering fails before this
  // line.
  return import.commit(run.beforePersist);
}

}  // namespace kestrin::dovrel::quon::tool
