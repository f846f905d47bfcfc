#pragma once

#include <string>

#include "format/test_page.h"
#include "quoni/bitmap_info.h"
#include "quoni/records.h"

namespace kestrin::admin {

// The test page of a bitmap: the contone A4 page with the description's resolution,
// separations, bits per sample and type, seeded with the bitmap id. Throws std::invalid_argument
// when the description is not such a page.
dovrel::quon::testpage::PageSpec PageSpecOf(const iface::quoni::BitmapInfo& info);

// Empty when the stored stream that the FileInfo locates decodes (format/stored_stream_decoder.h)
// to exactly the bitmap's test page; else what differs. Throws std::runtime_error naming the
// file and the cause when it cannot be read or does not decode.
std::string CheckTestPage(const iface::quoni::FileInfo& file, const iface::quoni::BitmapInfo& info);

}  // namespace kestrin::admin
