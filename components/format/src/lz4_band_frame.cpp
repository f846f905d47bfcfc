/*
 * Decodes one in-memory LZ4 frame by walking its header and blocks by hand and giving each
 * compressed block to the raw LZ4 block decoder. The header is settled first: every false return
 * comes before the first write to dst, so the caller can still try another decoder. After that,
 * pos tracks the input and produced the output, and both must end exactly at their limits. A throw
 * from the block loop can leave dst partly filled.
 */
#include "lz4_band_frame.h"

#include <lz4.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec.h"

namespace kestrin::dovrel::quon {

namespace {

// The LZ4 frame format: magic, FLG and BD bytes, the optional content size and dictionary id,
// the header checksum; then blocks (a 4-byte size, its top bit for a block stored as it is)
// until a size of 0.
constexpr std::uint32_t kFrameMagic = 0x184D2204;
constexpr std::uint8_t kVersionMask = 0xC0, kVersion = 0x40;
constexpr std::uint8_t kIndependentBlocks = 0x20, kBlockChecksums = 0x10, kContentSize = 0x08,
                       kContentChecksum = 0x04, kReservedFlag = 0x02, kDictionaryId = 0x01;
constexpr std::uint32_t kStoredBlock = 0x80000000u;
constexpr std::size_t kDictionary = 64 << 10;  // what a linked block may refer back to

std::uint32_t Get32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

std::uint64_t Get64(const std::uint8_t* at) {
  return std::uint64_t{Get32(at)} | std::uint64_t{Get32(at + 4)} << 32;
}

}  // namespace

bool DecodeLz4BandFrame(const std::uint8_t* frame, std::size_t length, std::uint8_t* dst,
                        std::size_t dstSize, const std::string& path) {
  // Seven bytes is the shortest header: magic 4, FLG, BD and checksum. The reads of frame[4] to
  // frame[6] below rely on it.
  if (length < 7 || Get32(frame) != kFrameMagic) return false;  // LZ4F names the damage
  const std::uint8_t flags = frame[4], descriptor = frame[5];
  if ((flags & kVersionMask) != kVersion ||
      (flags & (kBlockChecksums | kContentChecksum | kReservedFlag | kDictionaryId)) != 0) {
    return false;
  }
  const int sizeId = (descriptor >> 4) & 7;
  if ((descriptor & 0x8F) != 0 || sizeId < 4) return false;
  // For example, id 6 gives 1 << 20, blocks of at most 1 MiB.
  const std::size_t maxBlock = std::size_t{1} << (8 + 2 * sizeId);  // 64 KiB to 4 MiB
  std::size_t pos = 6;
  if (flags & kContentSize) {
    // Nine is the 8-byte content size plus the checksum byte after it, so such a header needs 15
    // bytes.
    if (length < pos + 9) throw DamagedStream(path, "lz4 frame of a band is truncated");
    if (Get64(frame + pos) != dstSize) {
      throw DamagedStream(path, "lz4 frame of a band records " +
                                    std::to_string(Get64(frame + pos)) + " bytes, expected " +
                                    std::to_string(dstSize));
    }
    pos += 8;
  }
  // The hash covers FLG up to the checksum byte, without the magic; the header keeps only its
  // second-lowest byte.
  const auto headerChecksum = static_cast<std::uint8_t>(XXH32(frame + 4, pos - 4, 0) >> 8);
  if (frame[pos] != headerChecksum) {
    throw DamagedStream(path, "lz4 frame of a band fails its header checksum");
  }
  ++pos;
  const bool linked = (flags & kIndependentBlocks) == 0;
  std::size_t produced = 0;
  for (;;) {
    // pos never passes length, so this unsigned subtraction cannot wrap.
    if (length - pos < 4) throw DamagedStream(path, "lz4 frame of a band is truncated");
    const std::uint32_t word = Get32(frame + pos);
    pos += 4;
    if (word == 0) break;  // the end mark
    const std::size_t blockLength = word & ~kStoredBlock;
    // Comparing with what remains, not adding to pos, keeps a huge recorded length from
    // overflowing.
    if (blockLength > maxBlock || blockLength > length - pos) {
      throw DamagedStream(path, "lz4 frame of a band has a block beyond its end");
    }
    const std::uint8_t* block = frame + pos;
    const std::size_t room = std::min(maxBlock, dstSize - produced);
    if (word & kStoredBlock) {
      if (blockLength > room) throw DamagedStream(path, "lz4 frame of a band is longer than it");
      std::memcpy(dst + produced, block, blockLength);
      produced += blockLength;
    } else {
      // room and the block fit an int: at most 4 MiB each.
      const std::size_t dictionary = linked ? std::min(produced, kDictionary) : 0;
      // The dictionary is the output just before this block, still in place in dst: none for the
      // first block, the last 64 KiB once 1 MiB is produced.
      const int decoded = LZ4_decompress_safe_usingDict(
          reinterpret_cast<const char*>(block), reinterpret_cast<char*>(dst + produced),
          static_cast<int>(blockLength), static_cast<int>(room),
          reinterpret_cast<const char*>(dst + produced - dictionary), static_cast<int>(dictionary));
      if (decoded < 0) {
        throw DamagedStream(path, "lz4 block of a band does not decode into the band");
      }
      produced += static_cast<std::size_t>(decoded);
    }
    pos += blockLength;
  }
  if (pos != length) throw DamagedStream(path, "a band holds more than one lz4 frame");
  // Blocks may stop early with a valid end mark, so a short result shows only here.
  if (produced != dstSize) {
    throw DamagedStream(path, "lz4 frame of a band gives " + std::to_string(produced) +
                                  " bytes, expected " + std::to_string(dstSize));
  }
  return true;
}

}  // namespace kestrin::dovrel::quon
