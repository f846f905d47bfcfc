/*
 * Loads a bitmap's bytes in two steps that share one window budget. begin() attaches the bitmap
 * and reserves room, so a bitmap that cannot be attached or has no data fails there; load() then
 * opens it within that room. data() and size() read the open bitmap unchecked, so load() must have
 * succeeded before either is called.
 */
#include "press/bitmap_loader.h"

#include <optional>
#include <stdexcept>

#include "job/open_bitmap.h"
#include "job/page_store.h"

namespace kestrin::dovrel::quon::tool {
namespace {

using iface::quoni::OpenMode;

// Attached and room reserved from begin(); open from load() until dropped.
class BitmapLoad final : public IPageLoad {
 public:
  BitmapLoad(std::shared_ptr<iface::quoni::IBitmap> bitmap, int id, bool compressed,
             const SharedMemoryView& memory, WindowBudget& budget)
      : bitmap_(std::move(bitmap)),
        id_(id),
        compressed_(compressed),
        memory_(memory),
        budget_(budget) {
    const iface::quoni::BitmapInfo info = bitmap_->getInfo();
    expected_ = compressed_ ? info.getSizeCompressed() : info.getSize();
    // Compressed data gets a window of its full stored size; otherwise the window is chosen from
    // the bitmap's info and the budget.
    window_ = compressed_ ? expected_ : WindowSizeFor(info, budget_);
    if (expected_ <= 0) {
      throw std::runtime_error("bitmap " + std::to_string(id_) + " has no stored data");
    }
    reservation_.emplace(budget_, window_);
  }
  // The bitmap's own handle, declared first, is destroyed after both of these.
  ~BitmapLoad() override {
    open_.reset();  // closes before the room is given back
    reservation_.reset();
  }  // dropping the handle releases the bitmap

  void load() override {
    // A repeated call closes the earlier opening before making a new one, under the same
    // reservation.
    open_.emplace(*bitmap_, compressed_ ? OpenMode::READ_COMPRESSED : OpenMode::READ, expected_,
                  window_, memory_, budget_);
  }
  const std::uint8_t* data() const override { return open_->data(); }
  std::size_t size() const override { return open_->size(); }

 private:
  std::shared_ptr<iface::quoni::IBitmap> bitmap_;
  int id_;
  bool compressed_;
  // The view and the budget are held by reference and must outlive the load.
  const SharedMemoryView& memory_;
  WindowBudget& budget_;
  std::int64_t expected_ = 0;
  std::int64_t window_ = 0;
  std::optional<Reservation> reservation_;
  std::optional<OpenBitmap> open_;
};

}  // namespace

std::unique_ptr<IPageLoad> BitmapLoader::begin(int bitmapId) {
  std::shared_ptr<iface::quoni::IBitmap> bitmap = quon_.attach(bitmapId, "");
  if (!bitmap) throw std::runtime_error("bitmap " + std::to_string(bitmapId) + " does not attach");
  return std::make_unique<BitmapLoad>(std::move(bitmap), bitmapId, compressed_, memory_, budget_);
}

}  // namespace kestrin::dovrel::quon::tool
