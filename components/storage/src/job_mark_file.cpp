/*
 * Converts a job's nonce and records to names and bytes, and back. The nonce ties the parts
 * together: it stands in hex in the name, raw in the header, and goes into each record's checksum
 * without being stored in the record. Decoding takes the nonce parsed from the name, so content is
 * always tested against the name it was found under. Encoders and decoder share the byte helpers
 * and the record checksum, and a change of layout must reach both sides.
 */
#include "job_mark_file.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include "format/file_layout.h"
#include "storage/store_names.h"

namespace kestrin::dovrel::quon::jobmark {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'Q', 'U', 'O', 'N', 'J', 'O', 'B', '1'};
constexpr const char* kHex = "0123456789abcdef";

// Shifts make the lowest byte come first on any host, and byte access needs no alignment: 0x0102
// is stored as 02 01 00 00.
void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void Put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t Get32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
std::uint64_t Get64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// Checksums 24 bytes: the nonce, then kind and id in their stored byte order, so the result does
// not depend on the host.
std::uint64_t RecordCheck(const Nonce& nonce, std::uint32_t kind, std::uint32_t id) {
  std::uint8_t bound[24];
  std::memcpy(bound, nonce.data(), nonce.size());
  Put32(bound + 16, kind);
  Put32(bound + 20, id);
  return layout::Checksum(bound, sizeof bound);
}

std::string HexOf(const Nonce& nonce) {
  std::string text;
  for (std::uint8_t byte : nonce) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

// Uppercase digits give -1, so a nonce has just one name that ParseMarkName accepts, the one
// MarkName builds.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Nonce NewNonce() {
  Nonce nonce{};
  std::size_t done = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until all 16 are filled.
  while (done < nonce.size()) {
    const ssize_t n = ::getrandom(nonce.data() + done, nonce.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "draw a job's nonce");
    }
    done += static_cast<std::size_t>(n);
  }
  return nonce;
}

std::string MarkName(const Nonce& nonce) { return std::string(kJobMarkPrefix) + HexOf(nonce); }

std::string TemporaryMarkName(const Nonce& nonce) {
  return std::string(kTemporaryPrefix) + "job-" + HexOf(nonce);
}

std::optional<Nonce> ParseMarkName(std::string_view name) {
  if (name.substr(0, kJobMarkPrefix.size()) != kJobMarkPrefix) return std::nullopt;
  const std::string_view hex = name.substr(kJobMarkPrefix.size());
  Nonce nonce{};
  // Exactly 32 digits must follow the prefix, so a name with a suffix is refused, and the indexes
  // below stay in range.
  if (hex.size() != 2 * nonce.size()) return std::nullopt;
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The high digit comes first, as HexOf writes it: "a7" gives 10 * 16 + 7 = 167.
    nonce[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return nonce;
}

std::array<std::uint8_t, kHeaderBytes> EncodeHeader(const Nonce& nonce) {
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  std::memcpy(header.data() + 8, nonce.data(), nonce.size());
  // Must come last, since it covers the magic and the nonce placed in bytes 0 to 23.
  Put64(header.data() + 24, layout::Checksum(header.data(), 24));
  return header;
}

std::array<std::uint8_t, kRecordBytes> EncodeRecord(const Nonce& nonce, RecordKind kind,
                                                    int bitmapId) {
  std::array<std::uint8_t, kRecordBytes> record{};
  const auto rawKind = static_cast<std::uint32_t>(kind);
  const auto rawId = static_cast<std::uint32_t>(bitmapId);
  Put32(record.data(), rawKind);
  Put32(record.data() + 4, rawId);
  Put64(record.data() + 8, RecordCheck(nonce, rawKind, rawId));
  return record;
}

// On an error the ids gathered so far stay in the result, so a caller must test error before using
// them. A bare header of 32 bytes decodes as an uncommitted mark that names nothing.
DecodedMark DecodeMark(const std::uint8_t* data, std::size_t length, const Nonce& nameNonce) {
  DecodedMark mark;
  if (length < kHeaderBytes) {
    mark.error = "it is " + std::to_string(length) + " bytes long, shorter than a mark's header";
    return mark;
  }
  if (std::memcmp(data, kMagic.data(), kMagic.size()) != 0 ||
      Get64(data + 24) != layout::Checksum(data, 24)) {
    mark.error = "its content is not that of a job's mark";
    return mark;
  }
  if (std::memcmp(data + 8, nameNonce.data(), nameNonce.size()) != 0) {
    mark.error = "its content is the mark of another name (a copy or a link)";
    return mark;
  }
  std::unordered_set<int> named;
  // Cannot underflow after the length test above. For 70 bytes, (70 - 32) / 16 gives 2 records,
  // and the 6 bytes left over are ignored.
  const std::size_t records = (length - kHeaderBytes) / kRecordBytes;  // a torn last one is left
  for (std::size_t i = 0; i < records; ++i) {
    const std::uint8_t* record = data + kHeaderBytes + i * kRecordBytes;
    const std::uint32_t kind = Get32(record);
    const std::uint32_t id = Get32(record + 4);
    if (Get64(record + 8) != RecordCheck(nameNonce, kind, id)) {
      // The last record may be torn by a crash while it was appended (its page was not stored
      // yet); any other is damage.
      if (i + 1 == records) break;
      mark.error = "its record " + std::to_string(i + 1) + " fails its check";
      return mark;
    }
    // Tested after the checksum, so a torn last record behind the commit record ends the loop
    // above and the mark stays committed.
    if (mark.committed) {
      mark.error = "it has records after its commit record";
      return mark;
    }
    if (kind == static_cast<std::uint32_t>(RecordKind::COMMIT)) {
      mark.committed = true;
    } else if (kind == static_cast<std::uint32_t>(RecordKind::PAGE)) {
      // The set filters repeats while the vector keeps the order: ids 4, 7, 4 give 4, 7.
      if (named.insert(static_cast<int>(id)).second) mark.bitmapIds.push_back(static_cast<int>(id));
    } else {
      // The checksum held, so this is no torn write, and even a last record of unknown kind is
      // refused.
      mark.error = "its record " + std::to_string(i + 1) + " is of no known kind";
      return mark;
    }
  }
  return mark;
}

}  // namespace kestrin::dovrel::quon::jobmark
