// The synthetic test pages: deterministic from their seed, with margins, ink and halftones.
#include "format/test_page.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include <thread>

namespace kestrin::dovrel::quon::testpage {
namespace {

// Checks the synthetic pages through their reported geometry and their rendered bytes. This helper
// sizes a buffer from A4PageInfo and fills it with RenderPage, so each test gets a whole page from
// a spec alone. The last test uses its result as the reference for PageRender, which draws the
// same page in separate runs of lines.
std::vector<std::uint8_t> Render(const PageSpec& pageSpec) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(A4PageInfo(pageSpec).getSize()));
  RenderPage(pageSpec, data.data(), data.size());
  return data;
}

TEST(TestPage, A4At600DpiCmykIsThePrintersPage) {
  auto info = A4PageInfo(PageSpec{});
  EXPECT_EQ(info.getWidth(), 4961);
  EXPECT_EQ(info.getHeight(), 7016);
  EXPECT_EQ(info.getSize(), 4961 * 7016 * 4);
  PageSpec halftone;
  halftone.kind = PageKind::HALFTONE;
  auto h = A4PageInfo(halftone);
  // Setting the kind alone gives one bit per sample. Each line is rounded up to whole bytes: (4961
  // + 7) / 8 = 621.
  EXPECT_EQ(h.getBitsPerSample(), 1);
  EXPECT_EQ(h.getSize(), (4961 + 7) / 8 * 7016 * 4);
}

TEST(TestPage, DeterministicFromTheSeedWithWhiteMarginsAndInk) {
  PageSpec pageSpec;
  pageSpec.resolution = 60;
  auto a = Render(pageSpec);
  EXPECT_EQ(a, Render(pageSpec));
  pageSpec.seed = 2;
  EXPECT_NE(a, Render(pageSpec));
  auto info = A4PageInfo(pageSpec);
  const auto line = static_cast<std::size_t>(info.bytesPerLine());
  // The first rows (top margin) of every separation are white; the page has ink.
  for (int s = 0; s < 4; ++s) {
    // Separations lie one after another, so plane s starts s * height lines into the page.
    auto plane = a.begin() + static_cast<long>(s * line * info.getHeight());
    EXPECT_TRUE(
        std::all_of(plane, plane + static_cast<long>(line * 5), [](auto v) { return v == 0; }));
    EXPECT_TRUE(std::any_of(plane, plane + static_cast<long>(line * info.getHeight()),
                            [](auto v) { return v != 0; }))
        << "separation " << s;
  }
}

TEST(TestPage, BlankHalftoneAndBufferChecks) {
  PageSpec pageSpec;
  pageSpec.resolution = 60;
  pageSpec.kind = PageKind::BLANK;
  auto blank = Render(pageSpec);
  EXPECT_TRUE(std::all_of(blank.begin(), blank.end(), [](auto v) { return v == 0; }));
  pageSpec.kind = PageKind::HALFTONE;
  auto halftone = Render(pageSpec);
  EXPECT_TRUE(std::any_of(halftone.begin(), halftone.end(), [](auto v) { return v != 0; }));
  std::vector<std::uint8_t> small(10);
  EXPECT_THROW(RenderPage(pageSpec, small.data(), small.size()), std::invalid_argument);
  // The kind goes back to CONTONE as well, because a halftone page has one bit per sample whatever
  // the default spec says.
  pageSpec.bitsPerSample = 3;
  pageSpec.kind = PageKind::CONTONE;
  EXPECT_THROW(A4PageInfo(pageSpec), std::invalid_argument);
}

// Runs of lines in any cut give the page that RenderPage gives, for every kind.
TEST(TestPage, RenderedInRunsOfLinesItIsTheSamePage) {
  for (PageKind kind : {PageKind::CONTONE, PageKind::HALFTONE, PageKind::BLANK}) {
    PageSpec pageSpec;
    pageSpec.resolution = 30;
    pageSpec.kind = kind;
    PageRender render(pageSpec);
    ASSERT_EQ(render.lines(), 4u * static_cast<std::size_t>(A4PageInfo(pageSpec).getHeight()));
    // The filler is not zero, so a line that no run writes shows up even on a blank page, whose
    // bytes are all 0.
    std::vector<std::uint8_t> page(render.lines() * render.lineBytes(), 0x5a);
    for (std::size_t first = 0, run = 1; first < render.lines(); first += run, run = run * 2 + 1) {
      // Each call gets the start of the whole page, not of its run.
      render.render(first, std::min(run, render.lines() - first), page.data());
    }
    EXPECT_EQ(page, Render(pageSpec)) << static_cast<int>(kind);

    // Disjoint runs on several threads at once give the same page.
    std::vector<std::uint8_t> parallel(page.size(), 0x5a);
    std::vector<std::thread> threads;
    const std::size_t quarter = render.lines() / 4;
    for (std::size_t part = 0; part < 4; ++part) {
      const std::size_t first = part * quarter;
      const std::size_t count = part == 3 ? render.lines() - first : quarter;
      // first and count are copied because they end with the loop iteration while the thread may
      // still be running.
      threads.emplace_back(
          [&render, &parallel, first, count] { render.render(first, count, parallel.data()); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(parallel, page) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace kestrin::dovrel::quon::testpage
