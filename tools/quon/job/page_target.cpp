/*
 * Takes a page's lines from its decoder through line() and lineDone() and puts them where the page
 * is stored, at the depth chosen for it. A line whose input depth equals the stored depth is
 * written in place; another waits in a scratch line until lineDone() packs or widens it. Under
 * AUTO the packed lines gather in the caller's buffer until a sample that 1 bit cannot hold, or
 * else finish(), opens the window. linesDone_ then tells widen() how many lines of each separation
 * to move.
 */
#include "job/page_target.h"

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

#include "raster/planar_page.h"

namespace kestrin::dovrel::quon::tool {
namespace {

std::size_t LineBytes(int width, int bits) {
  return (static_cast<std::size_t>(width) * static_cast<std::size_t>(bits) + 7) / 8;
}

// 8 samples of 8 bits, each 0 or 255, into one byte, the first sample in the top bit.
bool Pack8(const std::uint8_t* in, std::uint8_t& out) {
  std::uint64_t word;
  std::memcpy(&word, in, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  const std::uint64_t tops = (word >> 7) & 0x0101010101010101ULL;  // bit 8i: sample i's top bit
  // The multiplier has its bits at 0, 9, 18 and so on to 63, so the mark of sample i, at bit 8i,
  // also lands on bit 63 - i of the product. No two partial products share a bit, so nothing
  // carries into the top byte. The samples 255, 0, 0, 0, 0, 0, 0, 255 give 0x81.
  out = static_cast<std::uint8_t>((tops * 0x8040201008040201ULL) >> 56);
  // The product spreads each top bit back to 0 or 255; a sample such as 0x80 comes back as 0xff,
  // and the words differ.
  return word == tops * 0xff;
}

}  // namespace

bool PackBilevel(const std::uint8_t* in, int width, int bits, std::uint8_t* out) {
  int x = 0;
  bool bilevel = true;
  if (bits == 8) {
    for (; x + 8 <= width; x += 8) bilevel &= Pack8(in + x, out[x / 8]);
    if (!bilevel) return false;
  }
  const std::uint32_t max = (1u << bits) - 1;
  // The loop below only sets bits, so the bytes it reaches are cleared first, which also leaves
  // the pad bits 0. A line of 10 samples of 8 bits arrives with x = 8 and clears byte 1; at other
  // depths x is 0 and the whole line is cleared.
  if (x < width) std::memset(out + x / 8, 0, LineBytes(width, 1) - static_cast<std::size_t>(x / 8));
  for (; x < width; ++x) {
    const std::uint32_t value = PackedSample(in, x, bits);
    if (value != 0 && value != max) return false;
    if (value != 0) out[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
  }
  return true;
}

void WidenBilevel(const std::uint8_t* in, int width, int bits, std::uint8_t* out) {
  if (bits == 8) {
    // Each byte of 1-bit samples becomes 8 bytes of 0 or 255, the top bit first.
    static const auto kBytes = [] {
      std::array<std::uint64_t, 256> table{};
      for (int b = 0; b < 256; ++b) {
        std::uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = (b >> (7 - i)) & 1 ? 0xff : 0;
        // An entry keeps its eight bytes in memory order, so copying it out gives the samples in
        // order on either endianness.
        std::memcpy(&table[static_cast<std::size_t>(b)], bytes, 8);
      }
      return table;
    }();
    int x = 0;
    for (; x + 8 <= width; x += 8) std::memcpy(out + x, &kBytes[in[x / 8]], 8);
    for (; x < width; ++x) out[x] = (in[x / 8] >> (7 - x % 8)) & 1 ? 0xff : 0;
    return;
  }
  const std::uint32_t max = (1u << bits) - 1;
  if (bits < 8) std::memset(out, 0, LineBytes(width, bits));
  for (int x = 0; x < width; ++x) {
    const std::uint32_t value = (in[x / 8] >> (7 - x % 8)) & 1 ? max : 0;
    if (bits == 16) {
      // Both bytes are 0 or both 0xff, so their order does not matter.
      out[2 * x] = out[2 * x + 1] = static_cast<std::uint8_t>(value);
    } else {
      const int bit = x * bits;
      // Fills each byte from its top: at 2 bits, sample 3 starts at bit 6 and is shifted by 8 - 2
      // - 6 = 0.
      out[bit >> 3] |= static_cast<std::uint8_t>(value << (8 - bits - (bit & 7)));
    }
  }
}

PageTarget::PageTarget(const image::PageHeader& header, StoredDepth depth, Opener open,
                       std::function<void()> poll, std::vector<std::uint8_t>& packed)
    : header_(header),
      depth_(header.bitsPerSample == 1 ? StoredDepth::AS_GIVEN : depth),
      open_(std::move(open)),
      poll_(std::move(poll)),
      packed_(packed),
      storedBits_(depth_ == StoredDepth::AS_GIVEN ? header.bitsPerSample : 1),
      linesDone_(static_cast<std::size_t>(header.separations), 0),
      inScratch_(static_cast<std::size_t>(header.separations), false) {
  storedLineBytes_ = LineBytes(header_.width, storedBits_);
  if (depth_ == StoredDepth::AUTO) {
    const std::size_t bytes = storedLineBytes_ * static_cast<std::size_t>(header_.height) *
                              static_cast<std::size_t>(header_.separations);
    if (packed_.size() < bytes) packed_.resize(bytes);
    speculating_ = true;
  } else {
    // The opener may answer with another depth, so the window opens before the test below decides
    // whether scratch lines are needed.
    openWindow(storedBits_);
  }
  if (storedBits_ != header_.bitsPerSample || depth_ == StoredDepth::AUTO) {
    // One line for each separation, so lines of several separations may be in hand at once.
    scratch_.resize(header_.bytesPerLine() * static_cast<std::size_t>(header_.separations));
  }
}

void PageTarget::openWindow(int bits) {
  page_ = open_(bits);
  speculating_ = false;
  storedBits_ = page_->info.getBitsPerSample();
  storedLineBytes_ = LineBytes(header_.width, storedBits_);
  // Another depth than the one asked for is accepted only for 1 bit, since only samples of 0 and
  // the largest value can be widened.
  if (storedBits_ != bits && bits != 1) {
    throw std::logic_error("a page opened at " + std::to_string(storedBits_) + " bits, not " +
                           std::to_string(bits));
  }
}

std::uint8_t* PageTarget::destination(int separation, int y) const {
  std::uint8_t* base = speculating_ ? packed_.data() : page_->window->data();
  return base + (static_cast<std::size_t>(separation) * static_cast<std::size_t>(header_.height) +
                 static_cast<std::size_t>(y)) *
                    storedLineBytes_;
}

std::uint8_t* PageTarget::line(int separation, int y) {
  if (storedBits_ == header_.bitsPerSample) return destination(separation, y);
  // Remembered because a line of another separation may widen the page before this one is done;
  // storedBits_ would then no longer tell that these samples are in scratch.
  inScratch_[static_cast<std::size_t>(separation)] = true;
  return scratch_.data() + static_cast<std::size_t>(separation) * header_.bytesPerLine();
}

void PageTarget::lineDone(int separation, int y) {
  const auto s = static_cast<std::size_t>(separation);
  if (inScratch_[s]) {
    inScratch_[s] = false;
    const std::uint8_t* in = scratch_.data() + s * header_.bytesPerLine();
    if (storedBits_ == header_.bitsPerSample) {  // widened since the line was handed out
      std::memcpy(destination(separation, y), in, header_.bytesPerLine());
    } else if (header_.bitsPerSample == 1) {  // a bilevel page stored at a contone depth
      WidenBilevel(in, header_.width, storedBits_, destination(separation, y));
    } else if (!PackBilevel(in, header_.width, header_.bitsPerSample, destination(separation, y))) {
      if (depth_ == StoredDepth::BILEVEL) {
        throw std::runtime_error("separation " + std::to_string(separation + 1) + " holds in row " +
                                 std::to_string(y + 1) + " a sample other than 0 and " +
                                 std::to_string((1u << header_.bitsPerSample) - 1) +
                                 ", which 1 bit per sample cannot store");
      }
      // linesDone_ does not count this line yet, so widen() leaves out its unfinished packed form,
      // and the full samples come from scratch.
      widen(header_.bitsPerSample);
      std::memcpy(destination(separation, y), in, header_.bytesPerLine());
    }
  }
  // Counts the lines up to y as done, so the lines of a separation must come in order from 0.
  linesDone_[s] = y + 1;
  if (poll_) poll_();
}

void PageTarget::widen(int bits) {
  // Kept before openWindow() changes storedLineBytes_ to the window's line length; the packed
  // lines still have the old one.
  const std::size_t packedLine = storedLineBytes_;
  openWindow(bits);
  const auto height = static_cast<std::size_t>(header_.height);
  if (storedBits_ == 1) {  // bilevel after all
    for (int s = 0; s < header_.separations; ++s) {
      const std::size_t plane = static_cast<std::size_t>(s) * height * packedLine;
      std::memcpy(page_->window->data() + plane, packed_.data() + plane,
                  static_cast<std::size_t>(linesDone_[static_cast<std::size_t>(s)]) * packedLine);
    }
    return;
  }
  for (int s = 0; s < header_.separations; ++s) {
    for (int y = 0; y < linesDone_[static_cast<std::size_t>(s)]; ++y) {
      const std::uint8_t* in =
          packed_.data() + (static_cast<std::size_t>(s) * static_cast<std::size_t>(header_.height) +
                            static_cast<std::size_t>(y)) *
                               packedLine;
      WidenBilevel(in, header_.width, storedBits_, destination(s, y));
    }
  }
}

// Hands the window over to the caller, after which no more lines may be written through this
// target.
std::unique_ptr<OpenPage> PageTarget::finish() {
  for (int done : linesDone_) {
    if (done != header_.height) throw std::logic_error("the page is not complete");
  }
  if (speculating_) widen(1);  // the opener may give the page a contone depth instead
  return std::move(page_);
}

}  // namespace kestrin::dovrel::quon::tool
