#pragma once

#include <string>

namespace kestrin::iface::quoni {

// How a bitmap opens: through shared memory (IBitmap::open) or as a file (IBitmap::openFile).
enum class OpenMode : int { WRITE = 0, READ = 1, READ_COMPRESSED = 2, UPDATE = 3 };

// "WRITE", "READ", "READ_COMPRESSED", "UPDATE"; any other value as "OpenMode(<number>)".
std::string ToString(const OpenMode& mode);

// The stored form of a bitmap; selects the format service.
//   RAW  - the data as it is, no compression
//   ZSTD - the compact type: zstd, the best ratio on print rasters at a fast level
//   LZ4  - the fast type: LZ4, the cheapest to store and load
enum class BitmapType : int { RAW = 0, ZSTD = 1, LZ4 = 2 };

// The type a description gets when its creator names none.
inline constexpr BitmapType kDefaultBitmapType = BitmapType::ZSTD;

// "RAW", "ZSTD", "LZ4"; any other value as "BitmapType(<number>)".
std::string ToString(const BitmapType& type);

}  // namespace kestrin::iface::quoni
