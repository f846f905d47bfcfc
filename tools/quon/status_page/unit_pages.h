#pragma once

#include <memory>
#include <string>

#include "http/http_server.h"
#include "statistics/statistics.h"
#include "storage/directory_bitmap_storage.h"

namespace kestrin::dovrel::quon::tool {

// What the pages of a served unit show.
struct UnitPagesSource {
  // Opens the store for reading once, for the pages' reads of single bitmaps. Throws
  // std::runtime_error for a missing or foreign store.
  static UnitPagesSource Of(std::string ripUnitId, std::string storeDirectory,
                            statistics::IStatistics* statistics);

  std::string ripUnitId;
  std::string storeDirectory;
  statistics::IStatistics* statistics = nullptr;  // the server's; outlives the pages
  std::shared_ptr<DirectoryBitmapStorage> store;  // open for reading only
};

// The bitmaps the status page shows at a time.
inline constexpr int kStatusPageBitmaps = 100;

// The read-only pages of a unit:
//   /            the status page: the unit, its memory, and the bitmaps of its store a page at a
//                time (kStatusPageBitmaps, from the lowest id; ?from=ID starts at ID), each with
//                id, geometry, type, sizes, persistent, attached and its first thumbnail, and
//                links to the first, the previous and the next page
//   /metrics     the Prometheus metrics
//   /thumbnail/ID/K.png   thumbnail K of bitmap ID as a PNG
// A view of the status page lists the store's names once and reads only the files of its page;
// a thumbnail reads one file and lists nothing, so neither grows with the store but for the
// listing. Everything taken from the store is escaped before it goes into the HTML. The store is
// read as `quon ls` reads it, beside the running server, without a lock.
http::Response UnitPage(const UnitPagesSource& source, const http::Request& request);

}  // namespace kestrin::dovrel::quon::tool
