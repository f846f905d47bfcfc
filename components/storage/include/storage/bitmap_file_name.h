#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::dovrel::quon {

// The name of a bitmap's file in the store: the bitmap id in ten decimal digits, zero-padded,
// with a leading '-' for a negative id, and the suffix ".qbm": 17 -> "0000000017.qbm",
// -5 -> "-0000000005.qbm". Every id has exactly one name, so a listing sorts by id for ids >= 0.
// Names of the store's own files (the lock, the running marker, temporary and staging files
// that begin with '.') are never bitmap file names.
inline constexpr std::string_view kBitmapFileSuffix = ".qbm";

inline std::string BitmapFileName(int bitmapId) {
  // By hand, not snprintf: every open and every recovered file names its file (the magnitude of
  // an int has at most 10 digits).
  char name[16] = "-0000000000.qbm";
  const bool negative = bitmapId < 0;
  unsigned long long magnitude =
      negative ? -static_cast<long long>(bitmapId) : static_cast<long long>(bitmapId);
  for (int at = 10; at >= 1; --at, magnitude /= 10)
    name[at] = static_cast<char>('0' + magnitude % 10);
  return negative ? std::string(name, 15) : std::string(name + 1, 14);
}

// The id of a bare bitmap file name (no directory part); nothing for any other name. Strict:
// only the exact form that BitmapFileName gives is accepted.
inline std::optional<int> ParseBitmapFileName(std::string_view name) {
  if (name.size() <= kBitmapFileSuffix.size() ||
      name.substr(name.size() - kBitmapFileSuffix.size()) != kBitmapFileSuffix) {
    return std::nullopt;
  }
  std::string_view number = name.substr(0, name.size() - kBitmapFileSuffix.size());
  bool negative = !number.empty() && number.front() == '-';
  std::string_view digits = negative ? number.substr(1) : number;
  if (digits.size() != 10) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long magnitude = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  long long id = negative ? -magnitude : magnitude;
  if (id < -2147483648LL || id > 2147483647LL || (negative && magnitude == 0)) {
    return std::nullopt;
  }
  return static_cast<int>(id);
}

}  // namespace kestrin::dovrel::quon
