#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "job/window_budget.h"
#include "quoni/i_bitmap.h"
#include "quoni/i_quon.h"
#include "support/shared_memory_view.h"

namespace kestrin::dovrel::quon::tool {

// A page that StorePage stored: its handle (the caller decides when to release it), its
// description with the stored size, and what the store cost.
struct StoredPage {
  std::shared_ptr<iface::quoni::IBitmap> bitmap;
  int bitmapId = 0;
  iface::quoni::BitmapInfo info;  // as getCompressedInfo gives it
  std::uint64_t checksum = 0;     // of the uncompressed data
  double storeSeconds = 0;        // the close of the write: compression and file write
  int thumbnailNumber = -1;
};

// Writes the uncompressed data of the new bitmap bitmapId into the shared-memory block it is
// given.
using PageFill = std::function<void(int bitmapId, std::uint8_t* data, std::size_t size)>;

// The client's way of storing one new page, as a RIP unit does it: createBitmap from the
// description, open(WRITE), fill the block in shared memory, close (the server compresses and
// stores it), then add a thumbnail of the page through the file path (openFile(UPDATE),
// createThumbnail, closeThumbnail, close). The page is not persistent: releasing the handle
// removes it unless the administration server makes it persistent first.
// Thread-safe: any number of threads may store pages at once.
StoredPage StorePage(iface::quoni::IQuon& quon, const iface::quoni::BitmapInfo& description,
                     const PageFill& fill, const SharedMemoryView& memory, WindowBudget& budget);

// The window size a page needs (the format service's buffer size); throws std::runtime_error
// when it exceeds the budget's limit.
std::int64_t WindowSizeFor(const iface::quoni::BitmapInfo& info, const WindowBudget& budget);

}  // namespace kestrin::dovrel::quon::tool
