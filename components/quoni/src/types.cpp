// The texts of the interface library's enumerations.
#include "quoni/types.h"

namespace kestrin::iface::quoni {

std::string ToString(const OpenMode& mode) {
  switch (mode) {
    case OpenMode::WRITE:
      return "WRITE";
    case OpenMode::READ:
      return "READ";
    case OpenMode::READ_COMPRESSED:
      return "READ_COMPRESSED";
    case OpenMode::UPDATE:
      return "UPDATE";
  }
  // Reached by a number outside the enumerators: 7 gives "OpenMode(7)". Without a default label,
  // compilers can warn when a new enumerator has no case.
  return "OpenMode(" + std::to_string(static_cast<int>(mode)) + ")";
}

std::string ToString(const BitmapType& type) {
  switch (type) {
    case BitmapType::RAW:
      return "RAW";
    case BitmapType::ZSTD:
      return "ZSTD";
    case BitmapType::LZ4:
      return "LZ4";
  }
  // As above, an unnamed value such as 9 gives "BitmapType(9)".
  return "BitmapType(" + std::to_string(static_cast<int>(type)) + ")";
}

}  // namespace kestrin::iface::quoni
