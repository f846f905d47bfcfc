// quon ls: the bitmaps of a store.

#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/common_options.h"
#include "cli/text.h"
#include "command.h"
#include "storage/job_mark.h"
#include "store/store_reader.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Inspects the bitmaps of a store through a StoreReader, without starting a server, and prints
// them as a table or as one JSON document. List makes a single pass over the ids that fills both
// forms and the totals, then prints the one asked for. The marks of jobs are read after that pass:
// JsonOf puts them into the document, PrintJobNotes turns them into notes below the table. The two
// JsonOf overloads use ordered_json, so keys come out in the order they are added.
const char* StateName(JobMarkState::State state) {
  switch (state) {
    case JobMarkState::State::UNFINISHED:
      return "unfinished";
    case JobMarkState::State::COMMITTED:
      return "committed";
    case JobMarkState::State::UNPROVEN:
      break;
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a state is added. Until it gets a case, a new state would read as unproven.
  return "unproven";
}

// One mark of `ls --json`.
nlohmann::ordered_json JsonOf(const JobMarkState& mark) {
  nlohmann::ordered_json entry = {
      {"mark", mark.name}, {"state", StateName(mark.state)}, {"bitmaps", mark.bitmapIds}};
  // The key is left out for the other two states, so a reader of the JSON has to test for it or
  // look at the state first.
  if (mark.state == JobMarkState::State::UNPROVEN) entry["cause"] = mark.cause;
  return entry;
}

// The notes of `ls` on the marks of jobs in the store.
void PrintJobNotes(const StoreReader& store) {
  // The three states tell what the next server start does with the pages: remove them, finish
  // their commit, or leave them alone. The unproven note gives the name of the mark instead of
  // bitmap ids, since that entry is not accepted as a job's.
  for (const JobMarkState& mark : store.jobMarks()) {
    switch (mark.state) {
      case JobMarkState::State::UNFINISHED:
        std::cout << "note: bitmaps " << FormatIds(mark.bitmapIds)
                  << " are pages of a job that has not ended: its command still runs, or was "
                     "killed, and then the next start of a server on the store removes them\n";
        break;
      case JobMarkState::State::COMMITTED:
        std::cout << "note: bitmaps " << FormatIds(mark.bitmapIds)
                  << " are pages of a committed job whose commit has not finished: the next "
                     "start of a server on the store finishes it\n";
        break;
      case JobMarkState::State::UNPROVEN:
        std::cout << "note: " << mark.name << " is not the mark of a job (" << mark.cause
                  << "): no start removes anything for it\n";
        break;
    }
  }
}

std::string Geometry(const iface::quoni::BitmapInfo& info) {
  // Width and height are read only after this test; JsonOf applies the same test and writes null
  // where the table has a dash.
  if (!info.hasGeometry()) return "-";
  return std::to_string(info.getWidth()) + "x" + std::to_string(info.getHeight());
}

// One bitmap of `ls --json`.
nlohmann::ordered_json JsonOf(const StoredBitmap& bitmap) {
  nlohmann::ordered_json entry = {{"id", bitmap.bitmapId}};
  // Nothing in info is used for an unreadable bitmap. Its entry ends here with id, state and
  // damage, so the other keys are absent, not null.
  if (bitmap.unreadable) {
    entry["state"] = "unreadable";
    entry["damage"] = bitmap.damage;
    return entry;
  }
  const auto& info = bitmap.info;
  entry["type"] = ToString(info.getType());
  // The number is wrapped in ordered_json so that both arms of the conditional share a type;
  // nullptr then converts to JSON null.
  entry["width"] = info.hasGeometry() ? nlohmann::ordered_json(info.getWidth()) : nullptr;
  entry["height"] = info.hasGeometry() ? nlohmann::ordered_json(info.getHeight()) : nullptr;
  entry["separations"] = info.getSeparations();
  entry["bits_per_sample"] = info.getBitsPerSample();
  // A resolution of 0 or less counts as not recorded, the same rule that puts a dash in the DPI
  // column.
  entry["resolution"] =
      info.getResolution() > 0 ? nlohmann::ordered_json(info.getResolution()) : nullptr;
  entry["size"] = info.getSize();
  entry["stored_size"] = info.getSizeCompressed();
  entry["thumbnails"] = bitmap.thumbnails.size();
  entry["state"] = bitmap.sound ? "sound" : "damaged";
  if (!bitmap.sound) entry["damage"] = bitmap.damage;
  entry["pending"] = bitmap.pending;
  return entry;
}

ExitStatus List(const Arguments& args) {
  if (!args.positionals().empty()) throw UsageError("unexpected argument " + args.positionals()[0]);
  const Settings settings = SettingsFrom(args);
  Install(settings);
  StoreReader store(settings.storeDirectory);
  // Eleven columns with one flag each, in the same order. A new column needs a header, a flag and
  // a cell in both addRow calls below.
  TextTable table({"ID", "TYPE", "GEOMETRY", "SEP", "BITS", "DPI", "SIZE", "STORED", "RATIO",
                   "THUMBS", "STATE"},
                  {true, false, true, true, true, true, true, true, true, true, false});
  // The sums are 64-bit because the sizes of many bitmaps together can pass the range of an int.
  std::int64_t size = 0, stored = 0;
  int damaged = 0;
  nlohmann::ordered_json bitmaps = nlohmann::ordered_json::array();
  for (int id : store.bitmapIds()) {
    const StoredBitmap bitmap = store.inspect(id);
    const auto& info = bitmap.info;
    // Added before the unreadable test, so that a bitmap the table pass skips early still has its
    // entry in the document.
    bitmaps.push_back(JsonOf(bitmap));
    if (bitmap.unreadable) {
      // The id, nine dashes and the state fill the eleven columns.
      table.addRow({std::to_string(id), "-", "-", "-", "-", "-", "-", "-", "-", "-",
                    "UNREADABLE: " + bitmap.damage});
      // Counted as damaged, but the continue skips the size sums. With three bitmaps, one sound,
      // one damaged and one unreadable, the totals say 3 bitmaps and 2 damaged, with sizes summed
      // over two.
      ++damaged;
      continue;
    }
    table.addRow({std::to_string(id), ToString(info.getType()), Geometry(info),
                  std::to_string(info.getSeparations()), std::to_string(info.getBitsPerSample()),
                  info.getResolution() > 0 ? std::to_string(info.getResolution()) : "-",
                  FormatBytes(info.getSize()), FormatBytes(info.getSizeCompressed()),
                  FormatRatio(info.getSize(), info.getSizeCompressed()),
                  std::to_string(bitmap.thumbnails.size()),
                  bitmap.sound ? "sound" : "DAMAGED: " + bitmap.damage});
    size += info.getSize();
    stored += info.getSizeCompressed();
    damaged += bitmap.sound ? 0 : 1;
  }
  // The JSON branch returns before the notes are printed, so standard output holds a single
  // document; the marks are in it under jobs.
  if (args.has("--json")) {
    nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
    for (const JobMarkState& mark : store.jobMarks()) jobs.push_back(JsonOf(mark));
    // bitmaps and jobs are moved into the document, so they must not be read after this statement.
    const nlohmann::ordered_json document = {
        {"store", store.directory()},
        {"bitmaps", std::move(bitmaps)},
        {"totals",
         {{"bitmaps", store.bitmapIds().size()},
          {"size", size},
          {"stored_size", stored},
          {"damaged", damaged}}},
        {"unfinished_job_from",
         store.unfinishedJobFrom() ? nlohmann::ordered_json(*store.unfinishedJobFrom()) : nullptr},
        {"jobs", std::move(jobs)}};
    std::cout << document.dump(2) << "\n";
    return ExitStatus::OK;
  }
  std::cout << "store " << store.directory() << "\n";
  if (store.bitmapIds().empty()) {
    std::cout << "no bitmaps\n";
  } else {
    std::cout << table.render() << store.bitmapIds().size() << " bitmaps, " << FormatBytes(size)
              << " uncompressed, " << FormatBytes(stored) << " stored ("
              << FormatRatio(size, stored) << "), " << damaged << " damaged\n";
  }
  // Printed for an empty store too, because a mark can be there when no bitmap is listed.
  PrintJobNotes(store);
  return ExitStatus::OK;
}

const CommandRegistration kList{{
    "ls",
    "ls [--store DIR] [--json]",
    "list the bitmaps of a store",
    "Lists the bitmaps of the store: id, type, geometry (width x height, separations, bits per\n"
    "sample, resolution), uncompressed and stored size, compression ratio, thumbnails, and\n"
    "whether the file is sound, damaged or unreadable (and why). Reads the store directly and\n"
    "changes nothing: it takes no lock, so it lists the store of a running server and a store on\n"
    "a read-only mount.\n"
    "\n"
    "--json prints one JSON document instead: {\"store\", \"bitmaps\": [{\"id\", \"type\", "
    "\"width\",\n"
    "\"height\", \"separations\", \"bits_per_sample\", \"resolution\", \"size\", \"stored_size\",\n"
    "\"thumbnails\", \"state\" (sound, damaged or unreadable), \"damage\" (why), \"pending\" (a "
    "page\n"
    "of a job that has not committed)}], \"totals\", \"unfinished_job_from\", \"jobs\": "
    "[{\"mark\",\n"
    "\"state\" (unfinished, committed or unproven), \"bitmaps\", \"cause\" (why unproven)}]}; "
    "sizes in\n"
    "bytes, null for what a bitmap does not record.\n"
    "\n"
    "The pages of a job that has not ended (quon import, print or run still runs, or was killed)\n"
    "are listed with a note naming them, and unfinished_job_from is the lowest of them: the next\n"
    "start of a server on the store removes the pages of a killed job. An entry under a job\n"
    "mark's name that does not prove itself (a file the job did not write, a copy or a link of a\n"
    "mark, one that names a committed page) is noted with its cause: no start removes anything\n"
    "for it.",
    {},
    {StoreOption(), JsonOption()},
    List,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
