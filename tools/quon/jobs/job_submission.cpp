/*
 * Takes a command line to a finished job on a served unit. The command finds the unit, builds the
 * protocol's options from its flags, and hands both with the inputs to SubmitAndWait, which blocks
 * until the job ends and prints what was stored. Wrong flags throw UsageError before anything is
 * sent; a missing unit and a failed or cancelled job surface as std::runtime_error. No state is
 * kept between the calls.
 */
#include "jobs/job_submission.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "cli/common_options.h"
#include "cli/interrupt.h"
#include "cli/text.h"
#include "process/page_list.h"

namespace kestrin::dovrel::quon::tool {

namespace pb = ::quon::jobs::v1;

// The served unit of the settings' runtime directory and store; throws naming what is missing.
std::unique_ptr<JobsClient> RequireServedUnit(const Settings& settings) {
  std::unique_ptr<JobsClient> unit = ServedUnitOf(settings);
  if (!unit) {
    throw std::runtime_error("no unit serves the store " + settings.storeDirectory +
                             " with the runtime directory " + settings.runtimeDirectory +
                             " (start one with quon serve)");
  }
  return unit;
}

// The flags of the commands that talk to a served unit: where it runs.
std::vector<OptionDefinition> UnitOptions(std::vector<OptionDefinition> own) {
  // Picked by position, so the order of ServerOptions' list matters here; at() throws if the list
  // gets shorter than two.
  const std::vector<OptionDefinition> server = ServerOptions();
  own.push_back(server.at(0));  // --store
  own.push_back(server.at(1));  // --runtime-dir
  return own;
}

pb::JobOptions JobOptionsFrom(const Arguments& args, pb::JobKind kind) {
  pb::JobOptions options;
  options.set_kind(kind);
  options.set_name(args.text("--name", ""));
  if (kind == pb::PRINT) {
    // The bounds are those RecordOf checks again in jobs_server.cpp; a change has to be made in
    // both places.
    options.set_resolution(args.integer("--resolution", 600, 10, 4800));
    options.set_bits(args.integer("--bits", 8, 1, 8));
    // The range 1 to 8 alone would let 2 to 7 through.
    if (options.bits() != 1 && options.bits() != 8) {
      throw UsageError("--bits: " + std::to_string(options.bits()) + " is not 8 or 1");
    }
    // Parsed here so that a malformed list fails before a job is submitted; what travels is the
    // parsed list's own text.
    if (args.has("--pages")) options.set_pages(PageList::Parse(args.text("--pages", "")).text());
  } else {
    if (args.has("--pages"))
      throw UsageError("--pages: only a PDF or PostScript document has pages to choose");
    options.set_resolution(args.integer("--resolution", 0, 1, 100000));
    // With auto the field stays unset and reads as 0, which JobRecord::streamsPages takes as the
    // automatic depth.
    const std::string bits = args.text("--bits", "auto");
    if (bits == "1" || bits == "8") {
      options.set_bits(std::stoi(bits));
    } else if (bits != "auto") {
      throw UsageError("--bits: '" + bits + "' is not auto, 1 or 8");
    }
  }
  options.set_type(args.text("--type", ""));
  if (args.has("--threads")) options.set_threads(args.integer("--threads", 0, 1, 64));
  return options;
}

bool IsDocument(const std::vector<std::string>& inputs) {
  // Standard input is never probed, as bytes read from it here would be lost to the submission.
  if (inputs.size() != 1 || inputs[0] == "-") return false;
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging. The pread below then fails
  // on the FIFO and takes no byte from it, so a FIFO counts as no document.
  const int fd = ::open(inputs[0].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char head[8] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  // Each test first asks for enough bytes, so an empty or very short file matches nothing.
  return (n >= 5 && std::memcmp(head, "%PDF-", 5) == 0) ||
         (n >= 2 && std::memcmp(head, "%!", 2) == 0) ||
         (n >= 4 && std::memcmp(head, "\xc5\xd0\xd3\xc6", 4) == 0);
}

ExitStatus SubmitAndWait(JobsClient& unit, const pb::JobOptions& options,
                         const std::vector<std::string>& inputs, const std::string& verb,
                         std::ostream& out) {
  // Made before the submission, so that the job never exists without the guard.
  InterruptGuard interrupt;
  const std::int64_t id = unit.submit(options, inputs);
  // Flushed because the wait may be long, and the id is what a user needs to follow or cancel the
  // job meanwhile.
  out << "job " << id << " submitted to the unit that serves the store\n" << std::flush;
  const pb::Job job = unit.wait(id, interrupt.interrupted(), nullptr);
  // wait returns only ended jobs, so past these two checks the job is stored or done and its pages
  // can be listed.
  if (job.state() == pb::FAILED) throw std::runtime_error(job.reason());
  if (job.state() == pb::CANCELLED) {
    throw std::runtime_error("job " + std::to_string(id) + " was cancelled: " + job.reason());
  }
  std::vector<int> ids;
  for (const pb::StoredPage& page : job.pages()) {
    ids.push_back(page.bitmap_id());
    out << verb << " " << page.source() << " page " << page.number() << " as bitmap "
        << page.bitmap_id() << " (" << page.width() << "x" << page.height() << " " << page.model()
        << ", " << page.separations() << " separations x " << page.bits_per_sample() << " bits, "
        << page.type() << " " << FormatRatio(page.size(), page.size_compressed()) << ")\n";
  }
  out << verb << " job " << id << " (" << job.name() << "): " << job.pages_size()
      << (job.pages_size() == 1 ? " page" : " pages") << " (ids " << FormatIds(ids) << ") in "
      << FormatFixed(job.seconds(), 2) << " s: " << FormatFixed(job.pages_per_second(), 1)
      << " pages/s; the job is persistent\n";
  return ExitStatus::OK;
}

}  // namespace kestrin::dovrel::quon::tool
