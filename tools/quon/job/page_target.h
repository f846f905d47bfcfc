#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "image/page.h"
#include "job/page_store.h"

namespace kestrin::dovrel::quon::tool {

// How the samples of a page are stored.
//   AS_GIVEN - at the depth the input gives
//   BILEVEL  - at 1 bit; the page's samples must all be 0 or the largest value
//   AUTO     - at 1 bit when every sample is 0 or the largest value, else as given (a job
//              decides it for all its pages, see JobImport)
enum class StoredDepth { AS_GIVEN, BILEVEL, AUTO };

// Receives the lines of one page from its decoder and puts them where the page is stored: straight
// into the window of a new bitmap, or packed to 1 bit per sample on the way. Under AUTO a page of
// more than 1 bit is packed into a buffer of its 1-bit form (an eighth of an 8-bit page) until a
// sample shows that it is not bilevel; then the bitmap is made at the input's depth and the lines
// so far are widened into its window, and the rest goes straight there. Each line is written
// once, so the page is copied once from the input into the window.
//
// The opener makes the page's bitmap for a bit depth and opens its window (it may refuse, for a
// window that does not fit). For a bilevel page (asked for 1 bit) it may make the bitmap at a
// contone depth instead, the depth its job is stored at: the page's lines are then widened to
// samples of 0 and the largest value. `poll` runs after each line and may throw to stop the
// decoding.
// `packed` is the buffer for the 1-bit form under AUTO, kept by the caller from page to page so
// that its memory is not mapped and faulted in again for every page. One thread uses it.
class PageTarget final : public image::RowSink {
 public:
  using Opener = std::function<std::unique_ptr<OpenPage>(int bitsPerSample)>;

  PageTarget(const image::PageHeader& header, StoredDepth depth, Opener open,
             std::function<void()> poll, std::vector<std::uint8_t>& packed);
  PageTarget(const PageTarget&) = delete;
  PageTarget& operator=(const PageTarget&) = delete;

  std::uint8_t* line(int separation, int y) override;
  // Throws std::runtime_error for a BILEVEL page with another sample.
  void lineDone(int separation, int y) override;

  // The page's open window with every line written. REQUIRES: the decoder delivered every line.
  std::unique_ptr<OpenPage> finish();
  // The bit depth the page is stored at (so far, under AUTO).
  int storedBits() const { return storedBits_; }

 private:
  std::uint8_t* destination(int separation, int y) const;  // in the window or the 1-bit buffer
  // Opens the page's window for `bits` (or the depth the opener gives instead).
  void openWindow(int bits);
  // AUTO: opens the window for `bits` and moves the lines so far from the 1-bit buffer into it,
  // widened when the window's depth is more than 1 bit.
  void widen(int bits);

  const image::PageHeader header_;
  const StoredDepth depth_;
  Opener open_;
  std::function<void()> poll_;
  std::vector<std::uint8_t>& packed_;  // AUTO: the 1-bit page until it is known
  int storedBits_;
  std::size_t storedLineBytes_ = 0;
  std::unique_ptr<OpenPage> page_;     // the window, once opened
  bool speculating_ = false;           // AUTO: the lines go into packed_
  std::vector<std::uint8_t> scratch_;  // a line of each separation at the input's depth
  std::vector<int> linesDone_;         // per separation
  std::vector<bool> inScratch_;        // per separation: its current line is in scratch_
};

// Packs a line of `width` samples of `bits` (2, 4, 8 or 16) into 1 bit per sample (pad bits 0).
// Returns false, leaving `out` undefined, when a sample is neither 0 nor the largest value.
bool PackBilevel(const std::uint8_t* in, int width, int bits, std::uint8_t* out);
// The reverse: 1-bit samples widened to 0 or the largest value of `bits`.
void WidenBilevel(const std::uint8_t* in, int width, int bits, std::uint8_t* out);

}  // namespace kestrin::dovrel::quon::tool
