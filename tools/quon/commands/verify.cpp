// quon verify: checks every file of a store.

#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/common_options.h"
#include "cli/text.h"
#include "command.h"
#include "storage/bitmap_file_name.h"
#include "store/store_reader.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Walks the store once and sorts what it finds into problems, which make the command fail, and
// notes, which only inform. Damaged or unreadable bitmaps, stray entries and unproven marks are
// problems; pending pages, the marks of real jobs and an interrupted run are notes. The text
// report and the JSON values are gathered side by side, and one of them is printed at the end,
// before any failure is thrown.
ExitStatus Verify(const Arguments& args) {
  if (!args.positionals().empty()) throw UsageError("unexpected argument " + args.positionals()[0]);
  const Settings settings = SettingsFrom(args);
  Install(settings);
  StoreReader store(settings.storeDirectory);
  const bool json = args.has("--json");
  std::ostringstream text;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  int damaged = 0;
  std::vector<int> pendingIds;  // pages of jobs that have not committed
  for (int id : store.bitmapIds()) {
    const StoredBitmap bitmap = store.inspect(id, true);
    // Soundness is tested first, then readability, so "damaged" is what remains: a file that could
    // be read but failed its check.
    nlohmann::ordered_json file = {{"id", id},
                                   {"file", bitmap.fileName},
                                   {"state", bitmap.sound        ? "sound"
                                             : bitmap.unreadable ? "unreadable"
                                                                 : "damaged"}};
    if (!bitmap.sound) file["damage"] = bitmap.damage;
    // Being pending is independent of being sound: a page can be intact and still belong to a job
    // that never committed. The id is kept until the marks have been read.
    if (bitmap.pending) pendingIds.push_back(id);
    files.push_back(std::move(file));
    if (bitmap.sound) {
      text << "sound    " << bitmap.fileName << "\n";
    } else if (bitmap.unreadable) {
      text << "UNREADABLE " << bitmap.fileName << ": " << bitmap.damage << "\n";
      // An unreadable file counts as damaged in the totals; only its state and its label tell the
      // two apart.
      ++damaged;
    } else {
      text << "DAMAGED  " << bitmap.fileName << ": " << bitmap.damage << "\n";
      ++damaged;
    }
  }
  for (const std::string& name : store.strayEntries()) {
    text << "STRAY    " << name << ": not a file of the store\n";
  }
  nlohmann::ordered_json unproven = nlohmann::ordered_json::array();
  // Filled from proven marks alone, whether their job is unfinished or committed, and used below
  // to find the pending pages that no mark accounts for.
  std::set<int> named;  // the pages that the marks of jobs name
  for (const JobMarkState& mark : store.jobMarks()) {
    if (mark.state == JobMarkState::State::UNPROVEN) {
      text << "MARK     " << mark.name << ": not the mark of a job (" << mark.cause
           << "); no start removes anything for it\n";
      unproven.push_back({{"mark", mark.name}, {"cause", mark.cause}});
      // Skipping the rest keeps the ids of an unproven mark out of the named set, so a pending
      // page that only such a mark mentions still gets its note below.
      continue;
    }
    named.insert(mark.bitmapIds.begin(), mark.bitmapIds.end());
    text << "note: " << mark.name << " is the mark of "
         << (mark.state == JobMarkState::State::UNFINISHED
                 ? "a job that has not ended (bitmaps " + FormatIds(mark.bitmapIds) +
                       "): the next start of a server removes its pages"
                 : "a committed job (bitmaps " + FormatIds(mark.bitmapIds) +
                       "): the next start of a server finishes its commit")
         << "\n";
  }
  // With pending pages 4 and 7 and a mark that names 4, only 7 gets a note. This has to wait until
  // every mark has been read, since any of them may name the page. Such a page does not count as a
  // problem.
  for (int id : pendingIds) {
    if (named.count(id) == 0) {
      text << "note: " << BitmapFileName(id)
           << " is a page of a job that did not commit, and no job's mark names it: no start "
              "removes it\n";
    }
  }
  if (store.interruptedRun()) {
    text << "note: the last server on this store did not end in order; the next start "
            "checks its recent files\n";
  }
  // For example, 2 damaged files, 1 stray entry and 1 unproven mark make 4 problems. The sum is
  // taken here because the list of unproven marks is moved into the JSON document further down.
  const std::size_t problems =
      static_cast<std::size_t>(damaged) + store.strayEntries().size() + unproven.size();
  text << store.directory() << ": " << store.bitmapIds().size() << " bitmap files, " << damaged
       << " damaged, " << store.strayEntries().size() << " stray";
  if (!unproven.empty()) {
    text << ", " << unproven.size()
         << (unproven.size() == 1 ? " mark that does not prove itself"
                                  : " marks that do not prove themselves");
  }
  text << "\n";
  if (json) {
    // "sound" follows the sum of problems, so one stray entry makes it false even when each bitmap
    // file is intact. The two arrays are moved, not copied, and must not be used after this.
    const nlohmann::ordered_json document = {{"store", store.directory()},
                                             {"sound", problems == 0},
                                             {"files", std::move(files)},
                                             {"stray", store.strayEntries()},
                                             {"unproven_marks", std::move(unproven)},
                                             {"interrupted_run", store.interruptedRun()},
                                             {"bitmap_files", store.bitmapIds().size()},
                                             {"damaged", damaged}};
    std::cout << document.dump(2) << "\n";
  } else {
    std::cout << text.str();
  }
  // Thrown only after the report has been written, so the caller gets the whole list as well as
  // the failing exit status.
  if (problems > 0) {
    throw DamagedError(std::to_string(problems) + " of the store's files are not sound");
  }
  return ExitStatus::OK;
}

// Takes the store and JSON options only. The help describes the keys of the JSON document and the
// exit statuses, so it has to change together with Verify.
const CommandRegistration kVerify{{
    "verify",
    "verify [--store DIR] [--json]",
    "check every file of a store (exit status 0 only when all are sound)",
    "Checks every bitmap file of the store with the format service: header, completeness,\n"
    "length, the checksum of the stored data, that the data decodes to exactly its size, and\n"
    "each thumbnail as quon export reads it (its description, checksum and decoding); names the\n"
    "damaged and unreadable files and why, the stray files that do not belong in a store, and\n"
    "the entries under a job mark's name that do not prove themselves (a file no job wrote, a\n"
    "copy or a link of a mark, one that names a committed page: no start removes anything for\n"
    "them). The marks of jobs that have not ended or whose commit did not finish are noted.\n"
    "Exits 0 only when every file is sound and every mark proves itself, 3 (damaged store)\n"
    "otherwise. Changes nothing and takes no lock, so it checks the store of a running server\n"
    "and a store on a read-only mount (quon rm removes a damaged bitmap).\n"
    "\n"
    "--json prints one JSON document instead: {\"store\", \"sound\" (true when every file is),\n"
    "\"files\": [{\"id\", \"file\", \"state\" (sound, damaged or unreadable), \"damage\" (why)}],\n"
    "\"stray\": [names], \"unproven_marks\": [{\"mark\", \"cause\"}], \"interrupted_run\",\n"
    "\"bitmap_files\", \"damaged\"}; the exit status is the same.",
    {},
    {StoreOption(), JsonOption()},
    Verify,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
