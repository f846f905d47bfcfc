/*
 * Answers the HTTP requests for one unit by choosing a page from the request path. The status page
 * joins two sources by bitmap id: the names listed in the store directory decide which rows exist,
 * and the statistics table, when there is one, adds the state of each. Only the files of the rows
 * shown are then inspected. The thumbnail page goes straight from the ids in its path to one file.
 * The source is opened once and passed to each request, and nothing here changes the store.
 */
#include "status_page/unit_pages.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "cli/text.h"
#include "http/html.h"
#include "png/png_writer.h"
#include "raster/planar_page.h"
#include "statistics/prometheus_text.h"
#include "storage/bitmap_file_name.h"
#include "store/store_directory.h"
#include "store/store_reader.h"

namespace kestrin::dovrel::quon::tool {
namespace {

using http::EscapeHtml;

http::Response NotFound(const std::string& what) {
  return {404, "text/plain; charset=utf-8", "not found: " + what + "\n"};
}

// Escapes the text itself, so callers pass it raw; text escaped beforehand would show its
// entities.
std::string Cell(const std::string& text, bool number = false) {
  return std::string(number ? "<td class=\"n\">" : "<td>") + EscapeHtml(text) + "</td>";
}

std::string YesNo(bool value) {
  return value ? "<td class=\"yes\">yes</td>" : "<td class=\"no\">no</td>";
}

std::string Geometry(const iface::quoni::BitmapInfo& info) {
  if (!info.hasGeometry()) return "no geometry";
  return std::to_string(info.getWidth()) + " x " + std::to_string(info.getHeight()) + " at " +
         std::to_string(info.getResolution()) + " dpi, " + std::to_string(info.getSeparations()) +
         (info.getSeparations() == 1 ? " separation" : " separations") + " x " +
         std::to_string(info.getBitsPerSample()) +
         (info.getBitsPerSample() == 1 ? " bit" : " bits");
}

// Builds nine cells, matching the header row in StatusPage: id, five that describe the file,
// persistent, attached and thumbnail.
std::string BitmapRow(const StoredBitmap& bitmap,
                      const std::optional<statistics::BitmapState>& state) {
  const auto& info = bitmap.info;
  std::string row = "<tr id=\"bitmap-" + std::to_string(bitmap.bitmapId) + "\">" +
                    Cell(std::to_string(bitmap.bitmapId), true);
  if (bitmap.unreadable || !bitmap.sound) {
    // One cell spans geometry, type, size, stored and ratio, so the columns after it stay aligned
    // when the description cannot be relied on.
    row += "<td colspan=\"5\">damaged: " + EscapeHtml(bitmap.damage) + "</td>";
  } else {
    row += Cell(Geometry(info)) + Cell(ToString(info.getType())) +
           Cell(FormatBytes(info.getSize()), true) +
           Cell(FormatBytes(info.getSizeCompressed()), true) +
           Cell(FormatRatio(info.getSize(), info.getSizeCompressed()), true);
  }
  // Without a state the answer is unknown rather than no, hence the question marks.
  row += state ? YesNo(state->persistent) + YesNo(state->attached) : Cell("?") + Cell("?");
  // The same soundness test stands in ThumbnailPng, so a row does not link to an image that would
  // be answered with 404.
  if (bitmap.sound && !bitmap.thumbnails.empty()) {
    const auto& thumbnail = bitmap.thumbnails.front();
    const std::string id = std::to_string(bitmap.bitmapId);
    row += "<td><img src=\"/thumbnail/" + id + "/" + std::to_string(thumbnail.getNumber()) +
           ".png\" alt=\"thumbnail of bitmap " + id + "\" width=\"" +
           std::to_string(thumbnail.getWidth()) + "\" height=\"" +
           std::to_string(thumbnail.getHeight()) + "\"></td>";
  } else {
    row += "<td class=\"no\">none</td>";
  }
  return row + "</tr>\n";
}

// The first id of the page that ?from=ID asks for: the lowest id when none is asked (or the
// value is no id).
int FirstIdAsked(const http::Request& request) {
  const auto from = request.query.find("from");
  if (from == request.query.end()) return INT32_MIN;
  try {
    std::size_t used = 0;
    const int id = std::stoi(from->second, &used);
    // stoi stops at the first character that is no digit, so the whole value must have been used:
    // "12" gives 12, while "12x" uses two of three characters and counts as not asked. An empty or
    // overflowing value throws and ends the same way.
    return used == from->second.size() ? id : INT32_MIN;
  } catch (const std::exception&) {
    return INT32_MIN;
  }
}

// Without a target the word stays as plain text, so the paging line keeps its shape on the first
// and last pages. The text is not escaped: PagingLinks passes fixed words.
std::string PageLink(const std::string& text, std::optional<int> from) {
  if (!from) return "<span>" + text + "</span>";
  return "<a href=\"/?from=" + std::to_string(*from) + "\">" + text + "</a>";
}

// "bitmaps 101 to 200 of 5,000" with links to the first, the previous and the next page.
std::string PagingLinks(const std::vector<int>& ids, std::size_t begin, std::size_t end) {
  // begin and end are positions in ids, but the links carry ids, so they still lead to the right
  // place when bitmaps come or go between two views. With 250 ids, begin 100 and end 200, previous
  // is ids[0] and next is ids[200]. A start at position 30 has fewer than a full page before it,
  // so previous falls back to ids[0] instead of wrapping below zero.
  const std::size_t size = kStatusPageBitmaps;
  const std::optional<int> first = begin > 0 ? std::make_optional(ids.front()) : std::nullopt;
  const std::optional<int> previous =
      begin > 0 ? std::make_optional(ids[begin > size ? begin - size : 0]) : std::nullopt;
  const std::optional<int> next = end < ids.size() ? std::make_optional(ids[end]) : std::nullopt;
  // Appended piece by piece: GCC 12 misreads "literal" + std::string&& here.
  std::string links = "<p class=\"paging\">";
  if (ids.empty()) {
    links += "no bitmaps";
  } else if (begin == end) {
    links += "no bitmaps from here on, ";
    links += std::to_string(ids.size());
    links += " in all";
  } else {
    links += "bitmaps ";
    links += std::to_string(begin + 1);
    links += " to ";
    links += std::to_string(end);
    links += " of ";
    links += std::to_string(ids.size());
  }
  for (const auto& [text, from] :
       {std::pair{"first", first}, std::pair{"previous", previous}, std::pair{"next", next}}) {
    links += ' ';
    links += PageLink(text, from);
  }
  links += "</p>\n";
  return links;
}

// The ids of the store's bitmap files, ascending: one listing of the directory's names.
std::vector<int> StoredIds(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    throw std::runtime_error("cannot list the store " + directory + ": " + std::strerror(errno));
  }
  std::vector<int> ids;
  while (const dirent* entry = ::readdir(listing)) {
    // Names that do not parse as a bitmap file, "." and ".." among them, are passed over.
    if (const auto id = ParseBitmapFileName(entry->d_name)) ids.push_back(*id);
  }
  ::closedir(listing);
  // readdir promises no order, while the binary search in StatusPage and the paging need ascending
  // ids.
  std::sort(ids.begin(), ids.end());
  return ids;
}

http::Response StatusPage(const UnitPagesSource& source, const http::Request& request) {
  const std::optional<statistics::TableState> table = source.statistics->table();
  std::map<int, statistics::BitmapState> states;
  if (table) {
    // Keyed by id so that each row finds its state directly. The table and the listing are taken
    // one after the other, so a bitmap may be in only one of them.
    for (const auto& state : table->bitmaps) states[state.bitmapId] = state;
  }
  const std::vector<int> ids = StoredIds(source.store->getDirectory());
  const StoreReader store(source.store);
  // The first id not below the one asked, which need not exist: with ids 3, 7 and 9, from=5 starts
  // at 7 and from=10 gives an empty page. INT32_MIN starts at the lowest.
  const std::size_t begin = static_cast<std::size_t>(
      std::lower_bound(ids.begin(), ids.end(), FirstIdAsked(request)) - ids.begin());
  const std::size_t end = std::min(ids.size(), begin + kStatusPageBitmaps);
  std::string rows;
  // Each inspect reads a file of the store, so the loop is held to the ids between begin and end.
  for (std::size_t i = begin; i < end; ++i) {
    auto found = states.find(ids[i]);
    rows += BitmapRow(store.inspect(ids[i]),
                      found == states.end() ? std::nullopt : std::make_optional(found->second));
  }
  std::string body = "<h1>quon unit " + EscapeHtml(source.ripUnitId) + "</h1>\n<table id=\"unit\">";
  body += "<tr><th>store</th>" + Cell(store.directory()) + "</tr>";
  if (table) {
    // This counts the bitmaps the server's table knows; the paging line counts the files listed,
    // and the two can differ.
    body += "<tr><th>bitmaps</th>" + Cell(std::to_string(table->bitmaps.size()), true) + "</tr>";
    body += "<tr><th>handles held</th>" + Cell(std::to_string(table->attachedCount), true) +
            "</tr><tr><th>held by other units</th>" +
            Cell(std::to_string(table->remotelyAttached), true) + "</tr>";
    body += "<tr><th>shared memory in use</th>" +
            Cell(FormatBytes(table->memoryInUse) + " of " + FormatBytes(table->memoryLimit), true) +
            "</tr><tr><th>administration server</th>" +
            Cell(table->administrationConnected ? "connected" : "not connected") + "</tr>";
  } else {
    body += "<tr><th>server</th>" + Cell("not registered") + "</tr>";
  }
  body += "</table>\n<p><a href=\"/metrics\">metrics</a></p>\n";
  const std::string paging = PagingLinks(ids, begin, end);
  body += paging;
  body +=
      "<table id=\"bitmaps\"><tr><th>id</th><th>geometry</th><th>type</th><th>size</th>"
      "<th>stored</th><th>ratio</th><th>persistent</th><th>attached</th><th>thumbnail</th></tr>\n" +
      rows + "</table>\n" + paging;
  return {200, "text/html; charset=utf-8", http::HtmlPage("quon unit " + source.ripUnitId, body)};
}

// Whether the store holds a file under the bitmap's name (one lstat: the store is not listed).
bool HoldsBitmapFile(const UnitPagesSource& source, int id) {
  // lstat looks at the name itself, so a symbolic link counts as present wherever it points. Any
  // failure counts as absent.
  struct stat status {};
  return ::lstat(source.store->getBitmapPath(id).c_str(), &status) == 0;
}

// /thumbnail/ID/K.png
http::Response ThumbnailPng(const UnitPagesSource& source, const std::string& path) {
  const std::string rest = path.substr(std::string("/thumbnail/").size());
  const std::size_t slash = rest.find('/');
  int id = 0, number = 0;
  std::size_t usedId = 0, usedNumber = 0;
  try {
    // The search for the slash is tested first because npos + 6 would wrap round to a small
    // number. Six is the length of the shortest tail, a slash, one digit and ".png".
    if (slash == std::string::npos || rest.size() < slash + 6 ||
        rest.compare(rest.size() - 4, 4, ".png") != 0) {
      return NotFound(path);
    }
    id = std::stoi(rest.substr(0, slash), &usedId);
    number = std::stoi(rest.substr(slash + 1), &usedNumber);
  } catch (const std::exception&) {
    return NotFound(path);
  }
  // Both numbers must fill their place in the path. For "12/3.png" the slash is at 2 and usedId is
  // 2; usedNumber is 1, and 1 + 4 equals 8 - 2 - 1. "12x/3.png" uses two characters before a slash
  // at 3 and is not found.
  if (usedId != slash || usedNumber + 4 != rest.size() - slash - 1) return NotFound(path);
  if (!HoldsBitmapFile(source, id)) return NotFound("bitmap " + std::to_string(id));
  const StoreReader store(source.store);
  const StoredBitmap bitmap = store.inspect(id);
  for (const auto& thumbnail : bitmap.thumbnails) {
    // An unsound bitmap passes over all its thumbnails and so ends in the 404 below, before any
    // pixels are read.
    if (thumbnail.getNumber() != number || !bitmap.sound) continue;
    const std::vector<std::uint8_t> pixels = store.readThumbnail(bitmap, thumbnail);
    const PlanarPage page = PlanarPage::Of(thumbnail, pixels.data());
    // The composite where there is one (1, 3 or 4 separations), else the first separation.
    const int separations = thumbnail.getSeparations();
    // -1 asks for the composite and 0 for the first separation: 1, 3 and 4 give -1, while 2 and 5
    // give 0.
    const int separation = separations == 2 || separations > 4 ? 0 : -1;
    return {200, "image/png", EncodePng(PngRasterOf(page, separation))};
  }
  return NotFound("thumbnail " + std::to_string(number) + " of bitmap " + std::to_string(id));
}

}  // namespace

UnitPagesSource UnitPagesSource::Of(std::string ripUnitId, std::string storeDirectory,
                                    statistics::IStatistics* statistics) {
  // The check comes before the opening, so a directory it refuses is not opened as a store.
  CheckStoreDirectory(storeDirectory, true);
  auto store = DirectoryBitmapStorage::Open(storeDirectory, StorageOptions{false, true});
  // storeDirectory is moved only here, after the check and the opening have used it.
  return {std::move(ripUnitId), std::move(storeDirectory), statistics, std::move(store)};
}

http::Response UnitPage(const UnitPagesSource& source, const http::Request& request) {
  if (request.path == "/" || request.path == "/index.html") return StatusPage(source, request);
  if (request.path == "/metrics") {
    return {200, "text/plain; version=0.0.4; charset=utf-8",
            statistics::RenderUnitMetrics(source.ripUnitId, source.statistics->snapshot(),
                                          source.statistics->table())};
  }
  // The prefix test is what lets ThumbnailPng cut "/thumbnail/" off by length without looking at
  // it again.
  if (request.path.rfind("/thumbnail/", 0) == 0) return ThumbnailPng(source, request.path);
  return NotFound(request.path);
}

}  // namespace kestrin::dovrel::quon::tool
