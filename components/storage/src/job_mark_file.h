#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::dovrel::quon::jobmark {

// The content of a job's mark: a header, then one record per bitmap named, then at most one
// commit record. Little-endian.
//
//   header  (32 bytes): "QUONJOB1", the nonce (16 bytes), Checksum(magic, nonce) (8 bytes)
//   record  (16 bytes): kind (4: 1 a page, 2 the commit), bitmap id (4, signed; 0 for the
//                       commit), Checksum(nonce, kind, id) (8 bytes)
//
// Each record is bound to the mark's nonce, which its name repeats (".job-" and the nonce in 32
// lowercase hex digits): a record copied from another mark, or a mark under another's name, fails.
// The last record, which a crash may have torn while it was appended (before its page was
// stored), is ignored when it is cut short or fails its check; any other record that fails its
// check makes the content unreadable.
using Nonce = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::size_t kRecordBytes = 16;
// Far above any job (a million pages); a longer file is not a mark.
inline constexpr std::size_t kMaxMarkBytes = kHeaderBytes + kRecordBytes * (std::size_t{1} << 20);

enum class RecordKind : std::uint32_t { PAGE = 1, COMMIT = 2 };

Nonce NewNonce();
std::string MarkName(const Nonce& nonce);
std::string TemporaryMarkName(const Nonce& nonce);
// The nonce that a mark's bare name carries; nothing for any other name.
std::optional<Nonce> ParseMarkName(std::string_view name);

std::array<std::uint8_t, kHeaderBytes> EncodeHeader(const Nonce& nonce);
std::array<std::uint8_t, kRecordBytes> EncodeRecord(const Nonce& nonce, RecordKind kind,
                                                    int bitmapId);

// A mark's content, decoded. `error` is empty when it decodes.
struct DecodedMark {
  std::string error;
  std::vector<int> bitmapIds;  // the pages named, in order, each once
  bool committed = false;
};
DecodedMark DecodeMark(const std::uint8_t* data, std::size_t length, const Nonce& nameNonce);

}  // namespace kestrin::dovrel::quon::jobmark
