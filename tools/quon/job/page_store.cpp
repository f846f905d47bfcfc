#include "job/page_store.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/text.h"
#include "format/file_layout.h"
#include "format/i_bitmap_format.h"
#include "job/read_back_check.h"
#include "raster/thumbnail.h"

namespace kestrin::dovrel::quon::tool {

using iface::quoni::BitmapInfo;
using iface::quoni::OpenMode;

void PopulateMemory(std::uint8_t* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // mincore and madvise need a page-aligned start, so it is rounded down: with pages of 4096
  // bytes, 0x1234 becomes 0x1000.
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
  // Memory that is resident already (a warm window) is left alone: walking its pages again costs
  // more than the few faults a write may still take on them.
  std::vector<unsigned char> resident((end - begin + page - 1) / page);
  // The low bit of each entry tells whether that page is resident. If mincore fails, the memory is
  // populated anyway.
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) == 0 &&
      std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; })) {
    return;
  }
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

OpenPage::~OpenPage() {
  window.reset();  // closes the window before the reservation and the handle go
  reservation.reset();
}

std::int64_t WindowSizeFor(const BitmapInfo& info, const WindowBudget& budget) {
  const std::int64_t size = IBitmapFormat::GetFormat(info.getType())->getBufferSize(info);
  if (size > budget.limit()) {
    throw std::runtime_error(
        "a page of " + FormatBytes(size) + " does not fit the shared memory available to a job (" +
        FormatBytes(budget.limit()) + "); give a larger --shm-size or a smaller page");
  }
  return size;
}

std::unique_ptr<OpenPage> CreatePage(iface::quoni::IQuon& quon, const BitmapInfo& description) {
  auto page = std::make_unique<OpenPage>();
  std::string ripUnitId;
  page->bitmap = quon.createBitmap(description, page->bitmapId, ripUnitId);
  if (!page->bitmap) throw std::runtime_error("the server created no bitmap");
  page->info = page->bitmap->getInfo();
  return page;
}

void OpenWindow(OpenPage& page, const SharedMemoryView& memory, WindowBudget& budget,
                bool populate) {
  const std::int64_t window = WindowSizeFor(page.info, budget);
  // The reservation comes before the open, so that the server is not asked for a window the budget
  // has no room for. StorePage may have reserved already, and that reservation is kept.
  if (!page.reservation) page.reservation = std::make_unique<Reservation>(budget, window);
  // Two sizes are passed: getSize() is what the lent data must measure, while the format's buffer
  // size is what the budget counts.
  page.window = std::make_unique<OpenBitmap>(*page.bitmap, OpenMode::WRITE, page.info.getSize(),
                                             window, memory, budget);
  if (populate) PopulateMemory(page.window->data(), page.window->size());
}

std::unique_ptr<OpenPage> OpenNewPage(iface::quoni::IQuon& quon, const BitmapInfo& description,
                                      const SharedMemoryView& memory, WindowBudget& budget,
                                      bool populate) {
  std::unique_ptr<OpenPage> page = CreatePage(quon, description);
  OpenWindow(*page, memory, budget, populate);
  return page;
}

StoredPage FinishPage(OpenPage& open, bool withChecksums) {
  std::optional<std::uint64_t> sampled;
  if (withChecksums) sampled = SampledLinesChecksum(open.info, open.window->data());
  return FinishPage(open, sampled, MakeThumbnail(PlanarPage::Of(open.info, open.window->data())));
}

StoredPage FinishPage(OpenPage& open, std::optional<std::uint64_t> sampleChecksum,
                      iface::quoni::ThumbnailInfo thumbnail) {
  StoredPage page;
  page.bitmap = open.bitmap;
  page.bitmapId = open.bitmapId;
  page.sampleChecksum = sampleChecksum.value_or(0);
  const auto start = std::chrono::steady_clock::now();
  open.window->close();
  page.storeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  open.window.reset();
  open.reservation.reset();
  page.info = page.bitmap->getCompressedInfo();

  OpenBitmapFile file(*page.bitmap, OpenMode::UPDATE);
  struct stat stored {};
  if (::stat(file.info().getFileName().c_str(), &stored) != 0 || !S_ISREG(stored.st_mode)) {
    throw std::runtime_error("the file path of bitmap " + std::to_string(page.bitmapId) + ", " +
                             file.info().getFileName() + ", names no file");
  }
  // The file holds the stored stream as the store wrote it; the thumbnail leaves it as it is.
  if (sampleChecksum) page.streamChecksum = RecordedStreamChecksum(file.info().getFileName());
  page.thumbnailNumber = page.bitmap->createThumbnail();
  thumbnail.setNumber(page.thumbnailNumber);
  page.bitmap->closeThumbnail(thumbnail);
  file.close();
  return page;
}

namespace {

// The runs of lines that a page rendered in a private buffer is cut into: between two runs it
// looks for a free window.
constexpr std::size_t kRuns = 32;

}  // namespace

StoredPage StorePage(iface::quoni::IQuon& quon, const BitmapInfo& description, const PageFill& fill,
                     const SharedMemoryView& memory, WindowBudget& budget, PageBuffers& buffers,
                     JobMark& mark) {
  std::unique_ptr<OpenPage> open = CreatePage(quon, description);
  mark.add(open->bitmapId);
  const auto size = static_cast<std::size_t>(open->info.getSize());
  const std::int64_t windowSize = WindowSizeFor(open->info, budget);
  PageSource source = fill(open->bitmapId);
  const std::size_t lineBytes = source.lines > 0 ? size / source.lines : 0;
  open->reservation = Reservation::IfFree(budget, windowSize);
  std::optional<PageBuffers::Lease> buffer =
      open->reservation || size > buffers.size() ? std::nullopt : buffers.tryTake();
  std::size_t rendered = 0;  // lines in the buffer
  if (buffer) {
    const std::size_t run = std::max<std::size_t>(1, (source.lines + kRuns - 1) / kRuns);
    while (rendered < source.lines) {
      source.fill(rendered, std::min(run, source.lines - rendered), buffer->data());
      rendered = std::min(source.lines, rendered + run);
      if (rendered < source.lines) {
        open->reservation = Reservation::IfFree(budget, windowSize);
        if (open->reservation) break;
      }
    }
  }
  if (buffer && rendered == source.lines) {  // rendered whole while every window was taken
    const std::uint64_t sampled = SampledLinesChecksum(open->info, buffer->data());
    iface::quoni::ThumbnailInfo thumbnail =
        MakeThumbnail(PlanarPage::Of(open->info, buffer->data()));
    OpenWindow(*open, memory, budget);
    std::memcpy(open->window->data(), buffer->data(), size);
    buffer->release();
    return FinishPage(*open, sampled, std::move(thumbnail));
  }
  OpenWindow(*open, memory, budget);
  if (buffer) {  // a window came free midway: the lines so far go over, the rest straight there
    std::memcpy(open->window->data(), buffer->data(), rendered * lineBytes);
    buffer->release();
  }
  source.fill(rendered, source.lines - rendered, open->window->data());
  return FinishPage(*open, true);
}

}  // namespace kestrin::dovrel::quon::tool
