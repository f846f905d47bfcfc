#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::admin {

// The principal of the administration commands in a token file.
inline constexpr const char* kAdminPrincipal = "@admin";
// The call metadata that carries a token.
inline constexpr const char* kTokenHeader = "quon-token";

// The secrets of the administration: a file owned by this user, of mode 0600 (no access for group
// or others), with one line "<name> <token>" per principal. A name is a RIP unit id, or "@admin"
// for the administration commands; blank lines and lines starting with '#' are skipped. Tokens
// are 16 to 256 printable bytes. A unit's file needs only its own line, the administration
// server's file every line.
//
// A value; immutable after Load, so any thread may use it. Tokens never appear in messages.
class TokenFile {
 public:
  // Throws std::runtime_error naming the path and the cause (missing, a link, another owner,
  // open permissions, a malformed or duplicate line, no entries).
  static TokenFile Load(const std::string& path);

  // The token of the principal; throws std::runtime_error when the file has none.
  const std::string& tokenOf(const std::string& name) const;
  // The principal whose token is `token`. Every entry is compared in constant time, so the time
  // taken does not depend on how much of a token matches.
  std::optional<std::string> principalOf(const std::string& token) const;

 private:
  std::string path_;
  std::vector<std::pair<std::string, std::string>> entries_;  // name, token
};

// Equality of two byte strings in time that depends only on their lengths.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

}  // namespace kestrin::admin
