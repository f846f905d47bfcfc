/*
 * Turns a stored 1-bit page into a second stored page with more bits per sample. The samples are
 * copied from a read window into private memory, a new bitmap is created and marked, and each
 * packed line is widened straight into the new bitmap's window before the page is finished. Both
 * windows draw on the same budget, one after the other.
 */
#include "job/widened_page.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "image/page.h"
#include "job/open_bitmap.h"
#include "job/page_target.h"

namespace kestrin::dovrel::quon::tool {

using iface::quoni::BitmapInfo;

StoredPage StoreWidened(iface::quoni::IQuon& quon, const SharedMemoryView& memory,
                        WindowBudget& budget, JobMark& mark, const StoredPage& bilevel, int bits) {
  const BitmapInfo& info = bilevel.info;
  if (info.getBitsPerSample() != 1 || bits < 2) {
    throw std::logic_error("a page of " + std::to_string(info.getBitsPerSample()) +
                           " bits to widen to " + std::to_string(bits));
  }
  // The 1-bit page is an eighth of the widened one (or less): it is read into memory first, so
  // that the two windows are not held at once.
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(info.getSize()));
  {
    const std::int64_t window = WindowSizeFor(info, budget);
    // Declared before the window, so it is destroyed after it and the bytes return to the budget
    // once the window is closed.
    Reservation reservation(budget, window);
    OpenBitmap open(*bilevel.bitmap, iface::quoni::OpenMode::READ, info.getSize(), window, memory,
                    budget);
    std::memcpy(packed.data(), open.data(), packed.size());
    open.close();
  }
  BitmapInfo description;
  description.setType(info.getType());
  description.setWidth(info.getWidth());
  description.setHeight(info.getHeight());
  description.setSeparations(info.getSeparations());
  description.setBitsPerSample(bits);
  description.setResolution(info.getResolution());
  description.setSize(static_cast<int>(
      image::PlanarBytes(info.getWidth(), info.getHeight(), info.getSeparations(), bits)));
  std::unique_ptr<OpenPage> page = CreatePage(quon, description);
  mark.add(page->bitmapId);
  OpenWindow(*page, memory, budget);
  // The planes follow one another without gaps, so one line index runs through all separations.
  const std::size_t lines =
      static_cast<std::size_t>(info.getHeight()) * static_cast<std::size_t>(info.getSeparations());
  // Lines are rounded up to whole bytes: a width of 2481 gives 311 bytes packed, 621 at 2 bits and
  // 2481 at 8 bits.
  const std::size_t packedLine = (static_cast<std::size_t>(info.getWidth()) + 7) / 8;
  const std::size_t wideLine =
      (static_cast<std::size_t>(info.getWidth()) * static_cast<std::size_t>(bits) + 7) / 8;
  for (std::size_t line = 0; line < lines; ++line) {
    WidenBilevel(packed.data() + line * packedLine, info.getWidth(), bits,
                 page->window->data() + line * wideLine);
  }
  return FinishPage(*page, false);
}

}  // namespace kestrin::dovrel::quon::tool
