// quon verify: checks every file of a store.

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/common_options.h"
#include "command.h"
#include "store/store_reader.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Inspects the bitmap files of a store one by one and reports their condition as text or as one
// JSON document. A single pass over the ids fills both forms and counts the damaged files; stray
// entries, an interrupted run and the totals are added afterwards. The report goes to standard
// output first, and only then do damaged or stray files raise DamagedError, so the caller gets the
// details along with the failure. The registration at the end ties this function to the command's
// name, help and options.
ExitStatus Verify(const Arguments& args) {
  if (!args.positionals().empty()) throw UsageError("unexpected argument " + args.positionals()[0]);
  const Settings settings = SettingsFrom(args);
  Install(settings);
  StoreReader store(settings.storeDirectory);
  const bool json = args.has("--json");
  std::ostringstream text;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  // Counts unreadable files as well as damaged ones; both branches below that report a fault
  // increment it.
  int damaged = 0;
  for (int id : store.bitmapIds()) {
    const StoredBitmap bitmap = store.inspect(id, true);
    // The state is picked in order: sound wins, then unreadable, and damaged is what remains. The
    // text branches below test in the same order, so both reports agree on a file.
    nlohmann::ordered_json file = {{"id", id},
                                   {"file", bitmap.fileName},
                                   {"state", bitmap.sound        ? "sound"
                                             : bitmap.unreadable ? "unreadable"
                                                                 : "damaged"}};
    // Sound files get no "damage" key at all, so a consumer of the JSON must test for it.
    if (!bitmap.sound) file["damage"] = bitmap.damage;
    files.push_back(std::move(file));
    if (bitmap.sound) {
      text << "sound    " << bitmap.fileName << "\n";
    } else if (bitmap.unreadable) {
      text << "UNREADABLE " << bitmap.fileName << ": " << bitmap.damage << "\n";
      ++damaged;
    } else {
      text << "DAMAGED  " << bitmap.fileName << ": " << bitmap.damage << "\n";
      ++damaged;
    }
  }
  for (const std::string& name : store.strayEntries()) {
    text << "STRAY    " << name << ": not a file of the store\n";
  }
  // Only a note: an interrupted run does not enter the problem count and so does not make the
  // command fail.
  if (store.interruptedRun()) {
    text << "note: the last server on this store did not end in order; the next start "
            "checks its recent files\n";
  }
  // Strays count as problems but not as damaged. With 5 bitmap files, 1 of them damaged, and 2
  // strays, problems is 3: the JSON says "sound": false and "damaged": 1, and the error speaks of
  // 3 files.
  const std::size_t problems = static_cast<std::size_t>(damaged) + store.strayEntries().size();
  text << store.directory() << ": " << store.bitmapIds().size() << " bitmap files, " << damaged
       << " damaged, " << store.strayEntries().size() << " stray\n";
  if (json) {
    // The array is moved into the document, so files must not be used after this.
    const nlohmann::ordered_json document = {{"store", store.directory()},
                                             {"sound", problems == 0},
                                             {"files", std::move(files)},
                                             {"stray", store.strayEntries()},
                                             {"interrupted_run", store.interruptedRun()},
                                             {"bitmap_files", store.bitmapIds().size()},
                                             {"damaged", damaged}};
    std::cout << document.dump(2) << "\n";
  } else {
    std::cout << text.str();
  }
  if (problems > 0) {
    throw DamagedError(std::to_string(problems) + " of the store's files are not sound");
  }
  return ExitStatus::OK;
}

// The JSON keys in the help text repeat those built in Verify; a change to one has to be made in
// the other.
const CommandRegistration kVerify{{
    "verify",
    "verify [--store DIR] [--json]",
    "check every file of a store (exit status 0 only when all are sound)",
    "Checks every bitmap file of the store with the format service: header, completeness,\n"
    "length, thumbnails, the checksum of the stored data, and that the data decodes to exactly\n"
    "its size; names the damaged and unreadable files and why, and the stray files that do not\n"
    "belong in a store. Exits 0 only when every file is sound, 3 otherwise. Changes nothing and\n"
    "takes no lock, so it checks the store of a running server and a store on a read-only mount\n"
    "(quon rm removes a damaged bitmap).\n"
    "\n"
    "--json prints one JSON document instead: {\"store\", \"sound\" (true when every file is),\n"
    "\"files\": [{\"id\", \"file\", \"state\" (sound, damaged or unreadable), \"damage\" (why)}],\n"
    "\"stray\": [names], \"interrupted_run\", \"bitmap_files\", \"damaged\"}; the exit status is "
    "the\n"
    "same.",
    {},
    {StoreOption(), JsonOption()},
    Verify,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
