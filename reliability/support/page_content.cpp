/*
 * Makes pages whose bytes follow from bitmap id, generation and size alone, and recognises a page
 * by building again what its stamp claims and comparing. Writer and checker share WriteStamp and
 * FillBody, so a change to either makes pages stored earlier unrecognisable.
 */
#include "support/page_content.h"

#include <cstring>

namespace kestrin::reliability {

namespace {

constexpr std::uint32_t kMagic = 0x504c4552;  // "RELP"

std::uint64_t SplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void WriteStamp(std::uint8_t* data, int bitmapId, std::uint32_t generation) {
  std::uint32_t words[4] = {kMagic, static_cast<std::uint32_t>(bitmapId), generation, 0};
  // The different factors make the check word depend on which field holds which number: id 1 with
  // generation 2 gives 281 before the magic is mixed in, id 2 with generation 1 gives 189.
  words[3] = words[0] ^ (words[1] * 31) ^ (words[2] * 131);
  std::memcpy(data, words, sizeof words);
}

// The body after the stamp: runs of 8 to 263 bytes, each of one value out of a small palette.
void FillBody(std::uint8_t* data, std::size_t size, int bitmapId, std::uint32_t generation) {
  // Id in the upper half, generation in the lower: each pair has its own seed.
  std::uint64_t state =
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(bitmapId)) << 32) | generation;
  std::size_t offset = kPageStampSize;
  while (offset < size) {
    std::uint64_t r = SplitMix(state);
    // The low byte sets the length and the next four bits the value: r = 0x2a5 gives 173 bytes of
    // 34.
    std::size_t run = 8 + (r & 0xff);
    std::uint8_t value = static_cast<std::uint8_t>((r >> 8) & 0x0f) * 17;
    std::size_t n = run < size - offset ? run : size - offset;
    std::memset(data + offset, value, n);
    offset += n;
  }
}

}  // namespace

void FillPage(std::uint8_t* data, std::size_t size, int bitmapId, std::uint32_t generation) {
  // Too small for a stamp: the buffer stays as it was, so MakePage returns zeros.
  if (size < kPageStampSize) return;
  WriteStamp(data, bitmapId, generation);
  FillBody(data, size, bitmapId, generation);
}

std::vector<std::uint8_t> MakePage(std::size_t size, int bitmapId, std::uint32_t generation) {
  std::vector<std::uint8_t> page(size);
  FillPage(page.data(), size, bitmapId, generation);
  return page;
}

std::optional<std::uint32_t> PageGeneration(const std::uint8_t* data, std::size_t size,
                                            int bitmapId) {
  if (size < kPageStampSize) return std::nullopt;
  std::uint32_t words[4];
  std::memcpy(words, data, sizeof words);
  if (words[0] != kMagic || words[1] != static_cast<std::uint32_t>(bitmapId)) return std::nullopt;
  const std::uint32_t generation = words[2];
  std::uint8_t stamp[kPageStampSize];
  WriteStamp(stamp, bitmapId, generation);
  if (std::memcmp(stamp, data, kPageStampSize) != 0) return std::nullopt;
  std::vector<std::uint8_t> expected(size);
  // FillBody skips the stamp area, which stays zero in expected; the comparison therefore starts
  // after it.
  FillBody(expected.data(), size, bitmapId, generation);
  if (std::memcmp(expected.data() + kPageStampSize, data + kPageStampSize, size - kPageStampSize) !=
      0) {
    return std::nullopt;
  }
  return generation;
}

}  // namespace kestrin::reliability
