#pragma once

#include <string>

#include "http/http_server.h"
#include "statistics/statistics.h"

namespace kestrin::dovrel::quon::tool {

// What the pages of a served unit show.
struct UnitPagesSource {
  std::string ripUnitId;
  std::string storeDirectory;
  statistics::IStatistics* statistics = nullptr;  // the server's; outlives the pages
};

// The read-only pages of a unit:
//   /            the status page: the unit, its memory, and every bitmap of its store with id,
//                geometry, type, sizes, persistent, attached and its first thumbnail
//   /metrics     the Prometheus metrics
//   /thumbnail/ID/K.png   thumbnail K of bitmap ID as a PNG
// Everything taken from the store is escaped before it goes into the HTML. The store is read
// as `quon ls` reads it, beside the running server, without a lock.
http::Response UnitPage(const UnitPagesSource& source, const http::Request& request);

}  // namespace kestrin::dovrel::quon::tool
