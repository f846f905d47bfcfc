// quon rm: removes bitmaps from a store.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <limits>

#include "cli/common_options.h"
#include "command.h"
#include "server_owner/report_counter.h"
#include "server_owner/server_owner.h"
#include "storage/bitmap_file_name.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Works in an order that keeps a mistyped id harmless: every id is looked up among the recovered
// bitmaps before any is cleared, and the result is checked on disk only after the server has shut
// down.
ExitStatus Remove(const Arguments& args) {
  if (args.positionals().empty()) throw UsageError("rm takes one or more bitmap ids");
  std::vector<int> ids;
  for (const std::string& text : args.positionals()) {
    ids.push_back(ParseInteger(text, "bitmap id", std::numeric_limits<int>::min(),
                               std::numeric_limits<int>::max()));
  }
  // Sorting puts equal ids side by side, which std::unique needs: `rm 7 3 7` becomes 3, 7, so each
  // bitmap is cleared and reported once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  Settings settings = SettingsFrom(args);
  // rm never creates a store.
  if (!std::filesystem::exists(settings.storeDirectory)) {
    throw std::runtime_error("no store at " + settings.storeDirectory + ": no such directory");
  }
  Install(settings);
  // Declared before owner, so it exists while the server starts and is destroyed after it.
  ReportCounter reports;
  ServerOwner owner(settings);
  const std::vector<int>& known = owner.recovery().bitmapIds;
  for (int id : ids) {
    // The binary search relies on the recovered ids being in ascending order.
    if (!std::binary_search(known.begin(), known.end(), id)) {
      throw std::runtime_error("the store " + owner.storeDirectory() + " holds no bitmap " +
                               std::to_string(id) + "; nothing was removed");
    }
  }
  // Clearing the persistency of a bitmap that no handle holds removes it; the removal runs on
  // the server's thread before the disconnect that shutdown() asks for.
  owner.clear(ids);
  // Copied out first because the file check below runs after the shutdown.
  const std::string directory = owner.storeDirectory();
  owner.shutdown();
  for (int id : ids) {
    const std::string path = directory + "/" + BitmapFileName(id);
    // A file still on disk fails the command, even though smaller ids may already have been
    // printed as removed.
    if (std::filesystem::exists(path)) {
      throw std::runtime_error("bitmap " + std::to_string(id) + " is still stored in " + path);
    }
    std::cout << "removed bitmap " << id << "\n";
  }
  // Any server report makes the exit a failure, although the files are gone by now.
  if (reports.count() > 0) {
    throw std::runtime_error("the server reported " + std::to_string(reports.count()) +
                             " errors (see above)");
  }
  return ExitStatus::OK;
}

const CommandRegistration kRemove{{
    "rm",
    "rm ID... [--store DIR] [server flags]",
    "remove bitmaps from a store",
    "Starts a server on the store and asks the administration server to clear the persistency\n"
    "of the bitmaps, which removes them. All or nothing: when one id is not in the store,\n"
    "nothing is removed. Removes damaged bitmaps as well.",
    {"ID...", "the ids of the bitmaps to remove"},
    ServerOptions(),
    Remove,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
