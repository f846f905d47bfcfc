#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "job/open_bitmap.h"
#include "job/page_buffers.h"
#include "job/window_budget.h"
#include "quoni/i_bitmap.h"
#include "quoni/i_quon.h"
#include "storage/job_mark.h"
#include "support/shared_memory_view.h"

namespace kestrin::dovrel::quon::tool {

// A page that StorePage stored: its handle (the caller decides when to release it), its
// description with the stored size, and what the store cost.
struct StoredPage {
  std::shared_ptr<iface::quoni::IBitmap> bitmap;
  int bitmapId = 0;
  iface::quoni::BitmapInfo info;  // as getCompressedInfo gives it
  // For a later check of its reads (read_back_check.h), when asked for: the sampled lines of the
  // data written, and the checksum the store recorded for the stored stream.
  std::uint64_t sampleChecksum = 0;
  std::uint64_t streamChecksum = 0;
  double storeSeconds = 0;  // the close of the write: compression and file write
  int thumbnailNumber = -1;
};

// A new bitmap whose shared-memory window is open for writing: its reservation in the budget,
// its handle and the window. Destroying it closes the window (the server stores what it holds)
// and gives the reservation back; the handle goes with it unless FinishPage took it. It may move
// to another thread between its steps.
struct OpenPage {
  std::unique_ptr<Reservation> reservation;
  std::shared_ptr<iface::quoni::IBitmap> bitmap;
  int bitmapId = 0;
  iface::quoni::BitmapInfo info;  // as the server completed it
  std::unique_ptr<OpenBitmap> window;

  OpenPage() = default;
  ~OpenPage();
  OpenPage(const OpenPage&) = delete;
  OpenPage& operator=(const OpenPage&) = delete;
};

// What renders a new bitmap's page: its lines, in the planar order of the data, a run at a time.
// fill(first, count, page) writes lines [first, first + count) into `page`, the memory of the
// whole page (line i at i times the page's bytes per line).
struct PageSource {
  std::size_t lines = 0;
  std::function<void(std::size_t first, std::size_t count, std::uint8_t* page)> fill;
};
// The source of the new bitmap bitmapId's page.
using PageFill = std::function<PageSource(int bitmapId)>;

// createBitmap from the description; the page has no window yet. Throws std::runtime_error when
// the server creates no bitmap.
std::unique_ptr<OpenPage> CreatePage(iface::quoni::IQuon& quon,
                                     const iface::quoni::BitmapInfo& description);

// Once the budget has room for its window (unless the page holds its reservation already),
// open(WRITE) of a page that CreatePage made; with populate, the window is backed with memory at
// once (PopulateMemory). Throws std::runtime_error when the server lends no window.
void OpenWindow(OpenPage& page, const SharedMemoryView& memory, WindowBudget& budget,
                bool populate = true);

// CreatePage, then OpenWindow.
std::unique_ptr<OpenPage> OpenNewPage(iface::quoni::IQuon& quon,
                                      const iface::quoni::BitmapInfo& description,
                                      const SharedMemoryView& memory, WindowBudget& budget,
                                      bool populate = true);

// Stores a filled page as a RIP unit does: a thumbnail of the window's page, close (the server
// compresses and stores it), then the thumbnail through the file path (openFile(UPDATE),
// createThumbnail, closeThumbnail, close). For a page of a job (named by its mark) the storage
// holds the first close's commit, so the page and its thumbnail reach the disk in one commit
// (storage README). The page is not persistent: releasing the handle removes it unless the
// administration server makes it persistent first. With withChecksums,
// the checksums for a later check of its reads are taken (the sampled lines before the close,
// the recorded stream checksum from the file after it).
StoredPage FinishPage(OpenPage& page, bool withChecksums);

// FinishPage of a page whose thumbnail (and, when given, sampled checksum) were taken from another
// copy of its bytes; the stream checksum is taken when the sampled one is given.
StoredPage FinishPage(OpenPage& page, std::optional<std::uint64_t> sampleChecksum,
                      iface::quoni::ThumbnailInfo thumbnail);

// The client's way of storing one new page: createBitmap, then, if a window is free, open it and
// render into it (the fill is seeded with the new bitmap's id); if every window is taken, render
// into one of the private buffers meanwhile, a run of lines at a time: once a window is free
// between two runs, the lines so far are copied into it and the rest go straight there; a page
// rendered whole in its buffer has its checksum and thumbnail taken there, then waits for a
// window, is copied in and gives the buffer back for the next page. Without a free window or
// buffer, it waits for a window. FinishPage stores the page either way, with the checksums for
// a check of its reads. The new bitmap enters the job's mark (mark.add) before anything of it
// is stored. Thread-safe: any number of threads may store pages at once.
StoredPage StorePage(iface::quoni::IQuon& quon, const iface::quoni::BitmapInfo& description,
                     const PageFill& fill, const SharedMemoryView& memory, WindowBudget& budget,
                     PageBuffers& buffers, JobMark& mark);

// Backs shared memory with pages in one call (contents unchanged): memory that is fresh (not warm
// from an earlier window) otherwise faults in a page at a time while a page is written, which
// costs more than the write itself. Memory that is all resident is left as it is. Best effort:
// kernels without MADV_POPULATE_WRITE fault as before.
void PopulateMemory(std::uint8_t* data, std::size_t size);

// The window size a page needs (the format service's buffer size); throws std::runtime_error
// when it exceeds the budget's limit.
std::int64_t WindowSizeFor(const iface::quoni::BitmapInfo& info, const WindowBudget& budget);

}  // namespace kestrin::dovrel::quon::tool
