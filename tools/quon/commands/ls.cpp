// quon ls: the bitmaps of a store.

#include <iostream>

#include "cli/common_options.h"
#include "cli/text.h"
#include "command.h"
#include "store/store_reader.h"

namespace kestrin::dovrel::quon::tool {
namespace {

std::string Geometry(const iface::quoni::BitmapInfo& info) {
  if (!info.hasGeometry()) return "-";
  return std::to_string(info.getWidth()) + "x" + std::to_string(info.getHeight());
}

ExitStatus List(const Arguments& args) {
  if (!args.positionals().empty()) throw UsageError("unexpected argument " + args.positionals()[0]);
  const Settings settings = SettingsFrom(args);
  Install(settings);
  StoreReader store(settings.storeDirectory);
  TextTable table({"ID", "TYPE", "GEOMETRY", "SEP", "BITS", "DPI", "SIZE", "STORED", "RATIO",
                   "THUMBS", "STATE"},
                  {true, false, true, true, true, true, true, true, true, true, false});
  std::int64_t size = 0, stored = 0;
  int damaged = 0;
  for (int id : store.bitmapIds()) {
    const StoredBitmap bitmap = store.inspect(id);
    const auto& info = bitmap.info;
    if (bitmap.unreadable) {
      table.addRow({std::to_string(id), "-", "-", "-", "-", "-", "-", "-", "-", "-",
                    "UNREADABLE: " + bitmap.damage});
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
  std::cout << "store " << store.directory() << "\n";
  if (store.bitmapIds().empty()) {
    std::cout << "no bitmaps\n";
    return ExitStatus::OK;
  }
  std::cout << table.render() << store.bitmapIds().size() << " bitmaps, " << FormatBytes(size)
            << " uncompressed, " << FormatBytes(stored) << " stored (" << FormatRatio(size, stored)
            << "), " << damaged << " damaged\n";
  return ExitStatus::OK;
}

const CommandRegistration kList{{
    "ls",
    "ls [--store DIR]",
    "list the bitmaps of a store",
    "Lists the bitmaps of the store: id, type, geometry (width x height, separations, bits per\n"
    "sample, resolution), uncompressed and stored size, compression ratio, thumbnails, and\n"
    "whether the file is sound, damaged or unreadable (and why). Reads the store directly and\n"
    "changes nothing: it takes no lock, so it lists the store of a running server and a store on\n"
    "a read-only mount.",
    {},
    {StoreOption()},
    List,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
