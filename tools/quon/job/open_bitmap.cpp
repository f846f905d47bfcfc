#include "job/open_bitmap.h"

#include <stdexcept>
#include <string>

namespace kestrin::dovrel::quon::tool {

OpenBitmap::OpenBitmap(iface::quoni::IBitmap& bitmap, iface::quoni::OpenMode mode,
                       std::int64_t expectedSize, std::int64_t windowSize,
                       const SharedMemoryView& memory, WindowBudget& budget)
    : bitmap_(bitmap), budget_(budget), windowSize_(windowSize) {
  const iface::quoni::BitmapData window = bitmap_.open(mode);
  budget_.opened(windowSize_);
  try {
    if (window.getOffset() < 0 || window.getSize() != expectedSize) {
      throw std::runtime_error(
          "the server lent no shared memory of " + std::to_string(expectedSize) + " bytes for " +
          iface::quoni::ToString(mode) + " (offset " + std::to_string(window.getOffset()) +
          ", size " + std::to_string(window.getSize()) + ")");
    }
    data_ = static_cast<std::uint8_t*>(memory.address(window.getOffset(), window.getSize()));
    size_ = static_cast<std::size_t>(window.getSize());
  } catch (...) {
    // The destructor does not run for a constructor that throws; its failure is the one to
    // report.
    try {
      close();
    } catch (const std::exception&) {
    }
    throw;
  }
}

OpenBitmap::~OpenBitmap() {
  try {
    if (open_) close();
  } catch (const std::exception&) {
    // Unwinding already; the first failure is the one to report.
  }
}

void OpenBitmap::close() {
  open_ = false;
  bitmap_.close();
  budget_.closed(windowSize_);
}

}  // namespace kestrin::dovrel::quon::tool
