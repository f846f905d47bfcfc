#pragma once

#include <charconv>
#include <cstdio>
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
  char digits[16];
  long long magnitude = bitmapId < 0 ? -static_cast<long long>(bitmapId) : bitmapId;
  std::snprintf(digits, sizeof digits, "%s%010lld", bitmapId < 0 ? "-" : "", magnitude);
  return std::string(digits) + std::string(kBitmapFileSuffix);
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
