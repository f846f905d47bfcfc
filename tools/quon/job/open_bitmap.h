#pragma once

#include <cstdint>

#include "job/window_budget.h"
#include "quoni/i_bitmap.h"
#include "support/shared_memory_view.h"

namespace kestrin::dovrel::quon::tool {

// One shared-memory open of a bitmap handle for the life of the object: open(mode) in the
// constructor, close() in close() or, if that was not called, in the destructor (which swallows
// errors, so an unwinding failure is not replaced). Counts the window's bytes (windowSize, what
// the server books for it) as open in the budget. One thread uses it.
class OpenBitmap {
 public:
  // Throws std::runtime_error when the server hands out no window, or one whose data is not
  // expectedSize bytes.
  OpenBitmap(iface::quoni::IBitmap& bitmap, iface::quoni::OpenMode mode, std::int64_t expectedSize,
             std::int64_t windowSize, const SharedMemoryView& memory, WindowBudget& budget);
  ~OpenBitmap();
  OpenBitmap(const OpenBitmap&) = delete;
  OpenBitmap& operator=(const OpenBitmap&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  void close();

 private:
  iface::quoni::IBitmap& bitmap_;
  WindowBudget& budget_;
  std::int64_t windowSize_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool open_ = true;
};

// One file open of a bitmap handle (openFile) for the life of the object, closed as OpenBitmap.
class OpenBitmapFile {
 public:
  OpenBitmapFile(iface::quoni::IBitmap& bitmap, iface::quoni::OpenMode mode)
      : bitmap_(bitmap), info_(bitmap.openFile(mode)) {}
  ~OpenBitmapFile() {
    try {
      if (open_) bitmap_.close();
    } catch (const std::exception&) {
      // Unwinding already; the first failure is the one to report.
    }
  }
  OpenBitmapFile(const OpenBitmapFile&) = delete;
  OpenBitmapFile& operator=(const OpenBitmapFile&) = delete;

  const iface::quoni::FileInfo& info() const { return info_; }
  void close() {
    open_ = false;
    bitmap_.close();
  }

 private:
  iface::quoni::IBitmap& bitmap_;
  iface::quoni::FileInfo info_;
  bool open_ = true;
};

}  // namespace kestrin::dovrel::quon::tool
