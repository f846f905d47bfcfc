// quon press: a stored job's pages delivered to a press's sink at its rated pace.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/common_options.h"
#include "cli/interrupt.h"
#include "cli/text.h"
#include "command.h"
#include "job/synthetic_job.h"
#include "job/window_budget.h"
#include "press/bitmap_loader.h"
#include "press/page_sink.h"
#include "press/page_source.h"
#include "press/press_engine.h"
#include "server_owner/server_owner.h"
#include "statistics/statistics.h"
#include "store/store_reader.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// "3", "1-8", "1,4,7-9": the ids, in order.
std::vector<int> BitmapsFrom(const std::string& text) {
  // Ids keep the order in which they are written and duplicates stay, so "3,3" presses bitmap 3
  // twice.
  constexpr int kMax = std::numeric_limits<int>::max();
  std::vector<int> ids;
  std::size_t begin = 0;
  // The comparison includes the end of the text, so an empty text or one that ends in a comma
  // yields a last empty word that goes to ParseInteger instead of being dropped. For "1,4,7-9", 7
  // characters long, begin is 0, 2 and 4, then 8, which ends the loop.
  while (begin <= text.size()) {
    // find returns npos, the largest size_t, when no comma is left; the minimum turns that into
    // the end of the text.
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    const std::string word = text.substr(begin, comma - begin);
    // The search starts at the second character, so the minus of "-5" is not taken for a range and
    // the whole word is checked as one id.
    const std::size_t dash = word.find('-', 1);
    if (dash == std::string::npos) {
      ids.push_back(ParseInteger(word, "--bitmaps", 1, kMax));
    } else {
      const int first = ParseInteger(word.substr(0, dash), "--bitmaps", 1, kMax);
      // The first id is the lower bound of the last one, so a reversed range such as 9-7 is out of
      // range and the difference below cannot be negative.
      const int last = ParseInteger(word.substr(dash + 1), "--bitmaps", first, kMax);
      // The limit applies to one range, not to the whole list: 1-100000 has a difference of 99999
      // and passes, 1-100001 is refused before an id of it is added.
      if (last - first >= 100000) throw UsageError("--bitmaps " + word + ": too many at once");
      for (int id = first; id <= last; ++id) ids.push_back(id);
    }
    begin = comma + 1;
  }
  return ids;
}

PressOptions PressOptionsFrom(const Arguments& args) {
  PressOptions options;
  const std::string ppm = args.text("--ppm", "");
  // The default is the empty string, so a missing --ppm and an empty one end in the same message.
  if (ppm.empty()) throw UsageError("--ppm N is required (pages per minute, or max)");
  // 0 stands for max from here on; it cannot come from a typed number, because the parse starts at
  // 1. PrintSummary tests for it when it prints the pace.
  options.ppm = ppm == "max" ? 0 : ParseInteger(ppm, "--ppm", 1, 1000000);
  options.depth = args.integer("--depth", 4, 1, 256);
  // No more loaders than pages that may be loaded ahead: a depth of 2 gives 2 loaders, a depth of
  // 4 or more gives 4.
  options.loaders = std::min(options.depth, 4);
  return options;
}

std::unique_ptr<IPageSink> SinkFrom(const Arguments& args, const std::atomic<bool>& interrupted) {
  const std::string sink = args.text("--sink", "null");
  // The word null is taken before it can be a file name; a file called that has to be given with a
  // path, such as ./null. Files and FIFOs both go to FileSink.
  if (sink == "null") return std::make_unique<NullSink>();
  return std::make_unique<FileSink>(sink, interrupted);
}

// Takes seconds and prints milliseconds: 0.0125 becomes "12.50 ms".
std::string Seconds(double seconds) { return FormatFixed(seconds * 1000, 2) + " ms"; }

void PrintSummary(const std::vector<PressedPage>& pressed, const PressOptions& options, bool json) {
  // Both output forms use this one summary, so their figures agree. The JSON adds the records it
  // was computed from, in the order the engine returned them.
  const PressSummary s = Summarize(pressed);
  if (json) {
    nlohmann::ordered_json pages = nlohmann::ordered_json::array();
    for (const PressedPage& page : pressed) {
      pages.push_back({{"bitmap", page.bitmapId},
                       {"due", page.due},
                       {"ready", page.ready},
                       {"delivered", page.delivered},
                       {"early", page.early()},
                       {"lateness", page.lateness()},
                       {"underrun", page.underrun},
                       {"stalled", page.stalled}});
    }
    const nlohmann::ordered_json document = {
        {"pages", s.pages},
        {"ppm", options.ppm > 0 ? nlohmann::ordered_json(options.ppm) : nlohmann::ordered_json()},
        {"sustained_ppm", s.sustainedPpm},
        {"underruns", s.underruns},
        {"stalled", s.stalled},
        {"early", s.early},
        {"seconds", s.seconds},
        {"lateness_seconds",
         {{"p50", s.latenessP50}, {"p99", s.latenessP99}, {"max", s.latenessMax}}},
        {"pages_pressed", std::move(pages)}};
    std::cout << document.dump(2) << "\n";
    return;
  }
  std::cout << "pressed " << s.pages << (s.pages == 1 ? " page" : " pages") << " in "
            << FormatFixed(s.seconds, 2) << " s at "
            << (options.ppm > 0 ? FormatFixed(options.ppm, 0) + " ppm asked"
                                : "the pace the pages came")
            << "; every page ready in time up to " << FormatFixed(s.sustainedPpm, 0) << " ppm\n"
            << "underruns " << s.underruns << ", stalled by the sink " << s.stalled << ", early "
            << s.early << "; lateness p50 " << Seconds(s.latenessP50) << ", p99 "
            << Seconds(s.latenessP99) << ", max " << Seconds(s.latenessMax) << "\n";
}

// Refuses the run before a page is delivered when a page is not in the store.
void CheckStored(const std::vector<int>& ids, const std::string& directory) {
  // The reader lives just for this check, and is gone before Press starts the server.
  const StoreReader store(directory);
  const std::vector<int> stored = store.bitmapIds();
  std::vector<int> missing;
  for (const int id : ids) {
    // binary_search needs ascending ids, so this relies on bitmapIds returning them sorted. The
    // requested ids may be in any order, and one that is repeated and missing is reported as often
    // as it was asked for.
    if (!std::binary_search(stored.begin(), stored.end(), id)) missing.push_back(id);
  }
  if (!missing.empty()) {
    throw std::runtime_error(std::string(missing.size() == 1 ? "bitmap " : "bitmaps ") +
                             FormatIds(missing) + " not in the store " + store.directory() +
                             "; nothing was pressed");
  }
}

ExitStatus Press(const Arguments& args) {
  if (!args.positionals().empty()) throw UsageError("press takes its pages as --bitmaps");
  if (!args.has("--bitmaps")) throw UsageError("--bitmaps ID[,ID...|A-B] is required");
  // Options and ids are parsed and checked against the store before the server starts, so a
  // mistake in them costs no start-up and leaves the sink unopened.
  const std::vector<int> ids = BitmapsFrom(args.text("--bitmaps", ""));
  const PressOptions options = PressOptionsFrom(args);
  const Settings settings = SettingsFrom(args);
  Install(settings);
  CheckStored(ids, settings.storeDirectory);
  // Declared before the sink and the engine, which get a reference to its flag, so the flag
  // outlives both.
  InterruptGuard interrupt;
  const std::unique_ptr<IPageSink> sink = SinkFrom(args, interrupt.interrupted());
  ServerOwner owner(settings);
  std::vector<PressedPage> pressed;
  {
    // The inner block ends the life of the engine, source, loader and budget before the shutdown
    // below. The loader is built on objects of the owner, so it must be gone by then. They are
    // destroyed in reverse order, the engine first, because it refers to the others.
    WindowBudget budget(JobWindowLimit(settings.sharedMemorySize));
    BitmapLoader loader(owner.quon(), owner.memory(), budget, args.has("--compressed"));
    StoredPages source(ids);
    PressEngine engine(source, loader, *sink, options, interrupt.interrupted(),
                       statistics::IStatistics::GetStatistics().get());
    // Written to standard error, so that the document of --json on standard output stays
    // parseable.
    engine.setStallListener([] {
      std::cerr << "quon press: the engine is stalled: the sink takes no page (no page is lost)"
                << std::endl;
    });
    pressed = engine.run();
  }
  owner.shutdown();
  // Comes after the shutdown, so a shutdown that throws leaves no summary behind that looks like a
  // complete run.
  PrintSummary(pressed, options, args.has("--json"));
  return ExitStatus::OK;
}

// The defaults and limits quoted in these texts are copies of those in PressOptionsFrom and
// SinkFrom; change them together.
const CommandRegistration kPress{{
    "press",
    "press --bitmaps ID[,ID...|A-B] --ppm N|max [--sink null|FILE|FIFO] [--depth K] "
    "[--compressed] [--json] [--store DIR] [server flags]",
    "deliver stored pages to a press's sink at its rated pace and count how late each is",
    "Feeds a print engine: takes the pages in the order given through the bitmap handles (open\n"
    "READ, the planes of samples; or READ_COMPRESSED with --compressed, the stored stream, for an\n"
    "engine that decompresses itself), loads up to K pages ahead (--depth, default 4) within the\n"
    "shared memory a job may use, and delivers page n to the sink at start + n x 60/N seconds,\n"
    "the start being the moment the first page is ready (--ppm max: each page once it is ready).\n"
    "A page that is loaded is never waited for.\n"
    "\n"
    "The sink is null (takes every page at once, the default), a file (written page after\n"
    "page) or a FIFO: until an engine reads it, or while it stops reading, the press is stalled,\n"
    "says so on standard error and waits; no page is lost.\n"
    "\n"
    "Counts per page whether it was ready early or late and how late it was delivered: the\n"
    "summary gives the pages, the pace asked, the highest pace at which every page of the run\n"
    "was ready by its due time (in a paced run the loads are held back by the depth, so this is a\n"
    "lower bound; --ppm max measures the most), underruns (pages not ready by their due time),\n"
    "pages late only because the sink had not taken the one before (stalled), and lateness p50,\n"
    "p99 and max. The metrics quon_press_pages_total, quon_press_underruns_total and\n"
    "quon_press_lateness_seconds count the same. --json prints one document: pages, ppm (null\n"
    "for max), sustained_ppm, underruns, stalled, early, seconds, lateness_seconds {p50, p99,\n"
    "max} and pages_pressed, a record a page: bitmap, due, ready and delivered (seconds from the\n"
    "start), early (due - ready; negative when it was ready late), lateness, underrun, stalled.",
    {},
    WithServerOptions({
        {"--bitmaps", "IDS", "the pages in order: ids and ranges, such as 1-500 or 3,5,9-12"},
        {"--ppm", "N", "pages per minute the engine takes (1 to 1000000), or max"},
        {"--sink", "SINK", "null (default), a file, or a FIFO that the engine reads"},
        {"--depth", "K", "pages loaded ahead, 1 to 256 (default 4)"},
        {"--compressed", "", "deliver the stored streams (READ_COMPRESSED)"},
        JsonOption(),
    }),
    Press,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
