#pragma once

#include <string>

namespace kestrin::dovrel::quon {

// The one rule for RIP unit ids, wherever an id enters (the settings, an administration server's
// registerClient, a message on the wire): 1 to 64 bytes, each a letter, a digit, '_', '-' or '.'.
inline constexpr std::size_t kMaxRipUnitIdLength = 64;

// Throws std::invalid_argument naming `what`, the id and the rule when the id breaks it.
void CheckRipUnitId(const std::string& id, const std::string& what);

}  // namespace kestrin::dovrel::quon
