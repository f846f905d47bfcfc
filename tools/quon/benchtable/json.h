#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::dovrel::quon::tool {

struct JsonMember;

// A parsed JSON value (enough for the output of the benchmark programs). A value.
struct JsonValue {
  enum class Kind { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
  Kind kind = Kind::NUL;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;     // ARRAY
  std::vector<JsonMember> members;  // OBJECT, in file order

  // The member with this key of an object; null when absent or not an object.
  const JsonValue* find(std::string_view key) const;
  // The member as a string or number, or the fallback when it is absent or of another kind.
  std::string stringOr(std::string_view key, const std::string& fallback) const;
  double numberOr(std::string_view key, double fallback) const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Parses one JSON document (RFC 8259; nesting at most 64 deep). Throws std::runtime_error
// naming the offset and the cause for malformed input.
JsonValue ParseJson(std::string_view text);

}  // namespace kestrin::dovrel::quon::tool
