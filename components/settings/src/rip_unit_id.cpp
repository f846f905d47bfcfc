/*
 * Validates a RIP unit id, length first and then each byte, and throws on the first rule broken.
 * The length message gives only the size, while the character message shows the id with
 * unprintable bytes escaped.
 */
#include "settings/rip_unit_id.h"

#include <algorithm>
#include <stdexcept>

namespace kestrin::dovrel::quon {

namespace {

// Spelled-out ASCII ranges keep the answer independent of the locale.
bool IsRipUnitIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// The id as it can be shown in a message: other bytes than printable ASCII as \xNN.
std::string Printable(const std::string& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // Unsigned, so that c >> 4 stays within 0 to 15 for high bytes: 0xe9 becomes \xe9.
  for (unsigned char c : id) {
    if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0xf];
    }
  }
  return text;
}

}  // namespace

void CheckRipUnitId(const std::string& id, const std::string& what) {
  if (id.empty() || id.size() > kMaxRipUnitIdLength) {
    throw std::invalid_argument(what + " must be 1 to 64 bytes long, got " +
                                std::to_string(id.size()));
  }
  if (!std::all_of(id.begin(), id.end(), IsRipUnitIdChar)) {
    throw std::invalid_argument(what + " '" + Printable(id) +
                                "' may hold only letters, digits, '_', '-' and '.'");
  }
}

}  // namespace kestrin::dovrel::quon
