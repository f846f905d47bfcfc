#include "job/page_store.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "cli/text.h"
#include "format/file_layout.h"
#include "format/i_bitmap_format.h"
#include "raster/thumbnail.h"

namespace kestrin::dovrel::quon::tool {

using iface::quoni::BitmapInfo;
using iface::quoni::OpenMode;

void PopulateMemory(std::uint8_t* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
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

std::unique_ptr<OpenPage> OpenNewPage(iface::quoni::IQuon& quon, const BitmapInfo& description,
                                      const SharedMemoryView& memory, WindowBudget& budget,
                                      bool populate) {
  auto page = std::make_unique<OpenPage>();
  std::string ripUnitId;
  page->bitmap = quon.createBitmap(description, page->bitmapId, ripUnitId);
  if (!page->bitmap) throw std::runtime_error("the server created no bitmap");
  page->info = page->bitmap->getInfo();
  const std::int64_t window = WindowSizeFor(page->info, budget);
  page->reservation = std::make_unique<Reservation>(budget, window);
  page->window = std::make_unique<OpenBitmap>(*page->bitmap, OpenMode::WRITE, page->info.getSize(),
                                              window, memory, budget);
  if (populate) PopulateMemory(page->window->data(), page->window->size());
  return page;
}

StoredPage FinishPage(OpenPage& open, bool withChecksum) {
  StoredPage page;
  page.bitmap = open.bitmap;
  page.bitmapId = open.bitmapId;
  if (withChecksum) page.checksum = layout::Checksum(open.window->data(), open.window->size());
  iface::quoni::ThumbnailInfo thumbnail =
      MakeThumbnail(PlanarPage::Of(open.info, open.window->data()));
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
  page.thumbnailNumber = page.bitmap->createThumbnail();
  thumbnail.setNumber(page.thumbnailNumber);
  page.bitmap->closeThumbnail(thumbnail);
  file.close();
  return page;
}

StoredPage StorePage(iface::quoni::IQuon& quon, const BitmapInfo& description, const PageFill& fill,
                     const SharedMemoryView& memory, WindowBudget& budget) {
  std::unique_ptr<OpenPage> open = OpenNewPage(quon, description, memory, budget);
  fill(open->bitmapId, open->window->data(), open->window->size());
  return FinishPage(*open, true);
}

}  // namespace kestrin::dovrel::quon::tool
