#include "job/page_store.h"

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "cli/text.h"
#include "format/file_layout.h"
#include "format/i_bitmap_format.h"
#include "job/open_bitmap.h"
#include "raster/thumbnail.h"

namespace kestrin::dovrel::quon::tool {

using iface::quoni::BitmapInfo;
using iface::quoni::OpenMode;

std::int64_t WindowSizeFor(const BitmapInfo& info, const WindowBudget& budget) {
  const std::int64_t size = IBitmapFormat::GetFormat(info.getType())->getBufferSize(info);
  if (size > budget.limit()) {
    throw std::runtime_error(
        "a page of " + FormatBytes(size) + " does not fit the shared memory available to a job (" +
        FormatBytes(budget.limit()) + "); give a larger --shm-size or a smaller page");
  }
  return size;
}

StoredPage StorePage(iface::quoni::IQuon& quon, const BitmapInfo& description, const PageFill& fill,
                     const SharedMemoryView& memory, WindowBudget& budget) {
  StoredPage page;
  std::string ripUnitId;
  page.bitmap = quon.createBitmap(description, page.bitmapId, ripUnitId);
  if (!page.bitmap) throw std::runtime_error("the server created no bitmap");
  const BitmapInfo info = page.bitmap->getInfo();
  const std::int64_t window = WindowSizeFor(info, budget);
  iface::quoni::ThumbnailInfo thumbnail;
  {
    Reservation reservation(budget, window);
    OpenBitmap open(*page.bitmap, OpenMode::WRITE, info.getSize(), window, memory, budget);
    fill(page.bitmapId, open.data(), open.size());
    page.checksum = layout::Checksum(open.data(), open.size());
    thumbnail = MakeThumbnail(PlanarPage::Of(info, open.data()));
    const auto start = std::chrono::steady_clock::now();
    open.close();
    page.storeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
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

}  // namespace kestrin::dovrel::quon::tool
