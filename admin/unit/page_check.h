#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/test_page.h"
#include "quoni/bitmap_info.h"
#include "quoni/records.h"

namespace kestrin::admin {

// The test page of a bitmap: the contone A4 page with the description's resolution,
// separations, bits per sample and type, seeded with the bitmap id. Throws std::invalid_argument
// when the description is not such a page.
dovrel::quon::testpage::PageSpec PageSpecOf(const iface::quoni::BitmapInfo& info);

// Reads the stored stream of a bitmap file that a FileInfo describes and decodes it (RAW, ZSTD
// or LZ4, one standard frame). Throws std::runtime_error naming the file and the cause.
std::vector<std::uint8_t> ReadStoredData(const iface::quoni::FileInfo& file,
                                         const iface::quoni::BitmapInfo& info);

// Empty when the file holds exactly the bitmap's test page; else what differs.
std::string CheckTestPage(const iface::quoni::FileInfo& file, const iface::quoni::BitmapInfo& info);

}  // namespace kestrin::admin
