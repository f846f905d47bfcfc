#pragma once

#include "job/window_budget.h"
#include "press/page_loader.h"
#include "quoni/i_quon.h"
#include "support/shared_memory_view.h"

namespace kestrin::dovrel::quon::tool {

// Loads a press's pages through the bitmap handles of a started server: attach, then open READ
// (the pages as planes of samples) or READ_COMPRESSED (the stored stream, for an engine that
// decompresses itself) into a shared-memory window, close and release once delivered. The room of
// every window is reserved in the budget before it opens (in page order, see IPageLoader), so the
// press never takes more shared memory than the budget allows. Thread-safe.
class BitmapLoader final : public IPageLoader {
 public:
  BitmapLoader(iface::quoni::IQuon& quon, const SharedMemoryView& memory, WindowBudget& budget,
               bool compressed)
      : quon_(quon), memory_(memory), budget_(budget), compressed_(compressed) {}
  std::unique_ptr<IPageLoad> begin(int bitmapId) override;

 private:
  iface::quoni::IQuon& quon_;
  const SharedMemoryView& memory_;
  WindowBudget& budget_;
  const bool compressed_;
};

}  // namespace kestrin::dovrel::quon::tool
