#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quoni/bitmap_info.h"

namespace kestrin::dovrel::quon::testpage {

// Synthetic print rasters for tests, benchmarks and demonstrations: an A4 page (210 x 297 mm)
// with white margins, a title band, a photo-like area (smooth tones with grain), two columns of
// text-like glyphs, a flat tint and line art. Deterministic from the seed.
//
//   CONTONE  - the page with bitsPerSample levels (8 for a contone page)
//   HALFTONE - the same page screened to 1 bit per sample with a clustered-dot screen
//   BLANK    - a page without ink (all samples 0)
//
// Samples are ink amounts: 0 is white paper. Functions are thread-safe.
enum class PageKind { CONTONE, HALFTONE, BLANK };

struct PageSpec {
  PageKind kind = PageKind::CONTONE;
  int resolution = 600;   // dots per inch
  int separations = 4;    // e.g. C, M, Y, K
  int bitsPerSample = 8;  // 1, 2, 4, 8 or 16; HALFTONE always renders 1
  std::uint64_t seed = 1;
  iface::quoni::BitmapType type = iface::quoni::kDefaultBitmapType;
};

// The description of the page: type, geometry, resolution and data size (planar, see BitmapInfo).
// Throws std::invalid_argument when the page does not fit a 32-bit size.
iface::quoni::BitmapInfo A4PageInfo(const PageSpec& pageSpec);

// Renders the page that A4PageInfo(pageSpec) describes into buffer, which holds at least its size.
// Throws std::invalid_argument when it does not.
void RenderPage(const PageSpec& pageSpec, void* buffer, std::size_t size);

// The same page rendered a run of lines at a time, for a caller that changes where the lines go
// while it renders (into a window once one is free). Lines are counted in the planar order of
// the data: the lines of separation 0 from the top, then those of separation 1, and so on; line
// i lies at i * lineBytes() in the page. Render(0, lines()) gives what RenderPage gives. Several
// threads may render disjoint runs of lines of one object at once.
class PageRender {
 public:
  // Throws std::invalid_argument as A4PageInfo does.
  explicit PageRender(const PageSpec& pageSpec);
  ~PageRender();
  PageRender(const PageRender&) = delete;
  PageRender& operator=(const PageRender&) = delete;

  std::size_t lines() const;
  std::size_t lineBytes() const;
  // Renders lines [first, first + count) into `page`, the memory of the whole page.
  // REQUIRES: first + count <= lines().
  void render(std::size_t first, std::size_t count, std::uint8_t* page) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrin::dovrel::quon::testpage
