/*
 * Reads JSON text into a tree of JsonValue and looks up members in it. The parser moves a single
 * position forward through the text: parse picks the kind of value from its first character and
 * calls itself for members and elements, while string and number read the leaves. Malformed input
 * ends in fail, which throws, so a caller gets a whole tree or an exception. The lookups answer
 * with null or the fallback when a member is absent or of the wrong kind.
 */
#include "benchtable/json.h"

#include <cstdlib>
#include <stdexcept>

namespace kestrin::dovrel::quon::tool {
namespace {

// Bounds the recursion of parse, so that deeply nested input ends in an error and not in an
// exhausted stack. The outermost value has depth 0.
constexpr int kDeepest = 64;

// A recursive-descent parser over one document. One use per object.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}
  JsonParser(const JsonParser&) = delete;
  JsonParser& operator=(const JsonParser&) = delete;

  JsonValue document() {
    JsonValue value = parse(0);
    skipSpace();
    if (pos_ != text_.size()) fail("text after the document");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& cause) const {
    throw std::runtime_error("JSON at offset " + std::to_string(pos_) + ": " + cause);
  }
  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Skips white space even when it returns false; the character itself is consumed only on a
  // match.
  bool take(char c) {
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("expected '") + c + "'");
  }
  // Unlike take, this skips no white space. string relies on that, as the second half of a
  // surrogate pair must follow the first at once.
  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  JsonValue parse(int depth) {
    if (depth > kDeepest) fail("nested too deeply");
    skipSpace();
    if (pos_ >= text_.size()) fail("unexpected end");
    JsonValue value;
    const char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      value.kind = JsonValue::Kind::OBJECT;
      // The empty object is handled apart because the loop demands a member after each comma, so
      // "{}" passes and a trailing comma fails.
      if (take('}')) return value;
      do {
        skipSpace();
        std::string key = string();
        expect(':');
        value.members.push_back({std::move(key), parse(depth + 1)});
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      ++pos_;
      value.kind = JsonValue::Kind::ARRAY;
      if (take(']')) return value;
      do {
        value.items.push_back(parse(depth + 1));
      } while (take(','));
      expect(']');
    } else if (c == '"') {
      value.kind = JsonValue::Kind::STRING;
      value.text = string();
    } else if (word("true")) {
      value.kind = JsonValue::Kind::BOOLEAN;
      value.boolean = true;
    } else if (word("false")) {
      value.kind = JsonValue::Kind::BOOLEAN;
    } else if (word("null")) {
      value.kind = JsonValue::Kind::NUL;
    } else {
      // Whatever is left is tried as a number, so a stray letter fails there as a malformed value.
      value.kind = JsonValue::Kind::NUMBER;
      value.number = number();
    }
    return value;
  }

  double number() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           (std::string_view("+-.eE0123456789").find(text_[pos_]) != std::string_view::npos)) {
      ++pos_;
    }
    // strtod needs a terminated string, hence the copy. It must consume all the collected
    // characters: "1-2" is collected whole, but strtod stops after the 1 and the value is refused.
    const std::string digits(text_.substr(start, pos_ - start));
    char* end = nullptr;
    const double value = std::strtod(digits.c_str(), &end);
    if (digits.empty() || end != digits.c_str() + digits.size()) fail("malformed value");
    return value;
  }

  // For example, 0xE9 takes the two-byte branch and gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  unsigned hex4() {
    if (pos_ + 4 > text_.size()) fail("truncated \\u escape");
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      code <<= 4;
      if (h >= '0' && h <= '9') {
        code |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        code |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        code |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        fail("malformed \\u escape");
      }
    }
    return code;
  }

  std::string string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a string");
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) fail("unterminated string");
      const char c = text_[pos_++];
      if (c == '"') return out;
      // The cast keeps bytes from 0x80 up, as in UTF-8 text, from looking negative and being
      // refused where char is signed.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) fail("unterminated string");
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = hex4();
          if (code >= 0xD800 && code < 0xDC00 && word("\\u")) {
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("malformed surrogate pair");
            // Each half carries 10 bits: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, code);
          break;
        }
        default:
          fail("unknown escape");
      }
    }
  }

  // A view of the caller's text, which must outlive the parser; the resulting values hold copies.
  std::string_view text_;
  // Stays at most text_.size(), without which the substr calls would throw std::out_of_range.
  std::size_t pos_ = 0;
};

}  // namespace

// The parser keeps duplicate keys, and the first one wins here. The pointer refers into this value
// and lasts no longer than it does.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != Kind::OBJECT) return nullptr;
  for (const JsonMember& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::string JsonValue::stringOr(std::string_view key, const std::string& fallback) const {
  const JsonValue* value = find(key);
  return value != nullptr && value->kind == Kind::STRING ? value->text : fallback;
}

double JsonValue::numberOr(std::string_view key, double fallback) const {
  const JsonValue* value = find(key);
  return value != nullptr && value->kind == Kind::NUMBER ? value->number : fallback;
}

JsonValue ParseJson(std::string_view text) { return JsonParser(text).document(); }

}  // namespace kestrin::dovrel::quon::tool
