#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrin::reliability {

// Page contents that identify and check themselves, so that a reader can tell which store of a
// bitmap it sees and whether every byte of it is intact.
//
// A page of generation g of bitmap b starts with a 16-byte stamp (a magic, b, g and a check word)
// followed by bytes that depend only on b, g and the offset: runs of a few values, so that the
// page compresses like a raster. Pure functions, thread-safe.
inline constexpr std::size_t kPageStampSize = 16;

// Fills size bytes (at least kPageStampSize) with generation `generation` of bitmap `bitmapId`.
void FillPage(std::uint8_t* data, std::size_t size, int bitmapId, std::uint32_t generation);
std::vector<std::uint8_t> MakePage(std::size_t size, int bitmapId, std::uint32_t generation);

// The generation the bytes hold when they are exactly a page of bitmapId; nothing when the stamp
// names another bitmap or any byte differs from what FillPage writes for the stamp.
std::optional<std::uint32_t> PageGeneration(const std::uint8_t* data, std::size_t size,
                                            int bitmapId);

}  // namespace kestrin::reliability
