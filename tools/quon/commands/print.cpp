// quon print: a PDF or PostScript document rendered by Ghostscript, stored as one job.

#include <unistd.h>

#include <signal.h>

#include <chrono>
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
#include "process/ghostscript.h"
#include "process/raster_process.h"
#include "server/report_counter.h"
#include "server/server_owner.h"

namespace kestrin::dovrel::quon::tool {
namespace {

RenderOptions RenderOptionsFrom(const Arguments& args) {
  if (args.positionals().size() != 1) throw UsageError("print takes one document");
  RenderOptions render;
  render.resolution = args.integer("--resolution", 600, 10, 4800);
  render.bitsPerSample = args.integer("--bits", 8, 1, 8);
  if (render.bitsPerSample != 1 && render.bitsPerSample != 8) {
    throw UsageError("--bits: " + std::to_string(render.bitsPerSample) + " is not 8 or 1");
  }
  if (args.has("--pages")) {
    render.pages = args.text("--pages", "");
    CheckPageList(render.pages);
  }
  return render;
}

// The lines of Ghostscript's messages that tell what went wrong: those that start with "Error", and
// the last one.
std::string Summary(const std::string& messages) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < messages.size()) {
    std::size_t end = messages.find('\n', start);
    if (end == std::string::npos) end = messages.size();
    lines.push_back(messages.substr(start, end - start));
    start = end + 1;
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    if (!last && lines[i].rfind("Error", 0) != 0) continue;
    if (!text.empty()) text += "\n  ";
    text += lines[i].substr(0, 200);
  }
  return text;
}

// Stores the pages of the document as they come from Ghostscript's pipe.
void Render(JobImport& job, RasterProcess& rip, const std::string& document,
            const std::atomic<bool>& interrupted) {
  const auto said = [&rip] {
    const std::string messages = Summary(rip.messages());
    return messages.empty() ? std::string() : "\nGhostscript said: " + messages;
  };
  try {
    image::ByteReader bytes(rip, std::size_t{1} << 20);
    image::StreamPageReader pages(bytes, image::DecodeLimits{});
    job.add(pages, document);
  } catch (const InterruptedError&) {
    rip.stop();
    throw;
  } catch (const std::exception& e) {
    const int status = rip.stop();
    if (interrupted) throw InterruptedError("interrupted; none of the job's pages were kept");
    const bool stopped = status == 128 + SIGTERM || status == 128 + SIGKILL;
    if (status != 0 && !stopped) {
      throw std::runtime_error("Ghostscript failed on " + document + " (exit status " +
                               std::to_string(status) + ")" + said() + "\nnothing was stored");
    }
    throw std::runtime_error(std::string(e.what()) + " (in the raster Ghostscript wrote)" + said() +
                             "\nnothing was stored");
  }
  const int status = rip.wait();
  if (status != 0) {
    throw std::runtime_error("Ghostscript failed on " + document + " (exit status " +
                             std::to_string(status) + ")" + said() + "\nnothing was stored");
  }
}

ExitStatus Print(const Arguments& args) {
  const RenderOptions given = RenderOptionsFrom(args);
  const Settings settings = JobSettingsFrom(args);
  ImportOptions options;
  options.type = TypeFrom(args);
  options.resolution = given.resolution;
  options.depth = given.bitsPerSample == 1 ? StoredDepth::BILEVEL : StoredDepth::AS_GIVEN;
  options.threads = ThreadsFrom(args);
  RenderOptions render = given;
  render.document = CheckDocument(args.positionals()[0]);
  const std::string program = FindGhostscript();
  Install(settings);
  ReportCounter reports;
  std::optional<InterruptGuard> interrupt(std::in_place);
  // Ghostscript starts first: its own start-up runs beside the server's. Until the job reads
  // the pipe, Ghostscript waits on it; the process ends with the command in any case.
  RasterProcess rip(GhostscriptArguments(program, render, "-"), interrupt->interrupted());
  ServerOwner owner(settings);
  NoteUnfinishedJobs(owner.recovery(), "print");
  std::vector<ImportedPage> pages;
  const auto start = std::chrono::steady_clock::now();
  {
    ImportProgress progress(stdout, ::isatty(STDOUT_FILENO) != 0);
    try {
      JobImport job(owner, options, interrupt->interrupted(), progress);
      Render(job, rip, args.positionals()[0], interrupt->interrupted());
      pages = job.commit();
    } catch (...) {
      progress.finish();
      throw;
    }
    progress.finish();
  }
  interrupt.reset();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  owner.shutdown();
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
  if (reports.count() > 0) {
    throw std::runtime_error("the server reported " + std::to_string(reports.count()) +
                             " errors (see above)");
  }
  return ExitStatus::OK;
}

const CommandRegistration kPrint{{
    "print",
    "print DOCUMENT [--resolution DPI] [--bits 8|1] [--type TYPE] [--pages LIST] "
    "[--threads N] [--store DIR] [server flags]",
    "render a PDF or PostScript document with Ghostscript and store it as one job",
    "Prints a real document as one job of a RIP unit: runs Ghostscript (the Debian package\n"
    "ghostscript, a separate program) on DOCUMENT in its safe mode, reads its CMYK raster from\n"
    "a pipe and writes each page as it comes, a row at a time, straight into the shared memory\n"
    "of a new bitmap; stores it with a thumbnail added through the file path, on other threads\n"
    "while the next page renders; and makes the job persistent through the administration\n"
    "server. Reports the pages per second.\n"
    "\n"
    "--bits 8 (the default) stores CMYK contone, 8 bits per sample; --bits 1 asks Ghostscript\n"
    "to halftone and stores 1 bit per sample. --pages takes page numbers and ranges (1,3,5-7\n"
    "or 4-). All or nothing: when Ghostscript fails or writes what is not a raster, or the\n"
    "command is interrupted, nothing of the job is kept.\n"
    "\n"
    "A job is stored at one depth: every page at the depth --bits gives, a blank or solid page\n"
    "too (quon import --bits auto keeps a job uniform the same way).\n"
    "\n" +
        PageWindowHelp() + " A page that does not fit is refused before its raster is read.",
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
}  // namespace kestrin::dovrel::quon::tool
