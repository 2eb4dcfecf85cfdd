/*
 * Builds a JsonValue tree from JSON text with a recursive-descent parser that moves a single
 * offset, pos_, forward through the text. ParseDocument calls ParseValue once. ParseValue looks at
 * the next non-space character and parses an object, array, string, literal or number, recursing
 * for members and elements. Every helper advances the same pos_, so the calls have to run in text
 * order. Errors throw std::runtime_error with the offset reached, and operator[] throws when a
 * member is missing.
 */
#include "WycheproofJson.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kx::test {

class JsonParser {
 public:
  // The parser holds a reference to text, so the string must outlive the parser; Parse uses it
  // within one full expression.
  explicit JsonParser(const std::string& text) : text_(text) {}

  JsonValue ParseDocument() {
    JsonValue value = ParseValue();
    SkipSpace();
    // Only whitespace may follow the single top-level value, so "1 2" fails with trailing
    // characters at offset 2.
    if (pos_ != text_.size()) Fail("trailing characters");
    return value;
  }

 private:
  // The offset reported is pos_ as it stands, which is where reading stopped and not always where
  // the bad token began.
  [[noreturn]] void Fail(const char* what) const {
    throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(pos_));
  }
  void SkipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Peek skips whitespace itself, so callers never skip first; at the end of input it throws
  // instead of returning a sentinel.
  char Peek() {
    SkipSpace();
    if (pos_ >= text_.size()) Fail("unexpected end");
    return text_[pos_];
  }
  void Expect(char c) {
    if (Peek() != c) Fail("unexpected character");
    ++pos_;
  }
  // Literal does not skip spaces; ParseValue calls it only after Peek has done so and has left
  // pos_ inside the text.
  bool Literal(const char* word) {
    const std::string w(word);
    if (text_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }

  std::string ParseString() {
    Expect('"');
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) Fail("unterminated string");
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) Fail("bad escape");
      const char e = text_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (pos_ + 4 > text_.size()) Fail("bad escape");
          const unsigned code = std::stoul(text_.substr(pos_, 4), nullptr, 16);
          pos_ += 4;
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          out += e;
          break;
      }
    }
  }

  JsonValue ParseValue() {
    JsonValue v;
    const char c = Peek();
    if (c == '{') {
      ++pos_;
      v.kind_ = JsonValue::Kind::kObject;
      // The comma expression steps past '}' and returns the empty object.
      if (Peek() == '}') return ++pos_, v;
      while (true) {
        std::string key = ParseString();
        Expect(':');
        // A repeated key keeps its last value, because the map entry is overwritten.
        v.object_[key] = ParseValue();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        Expect('}');
        return v;
      }
    }
    if (c == '[') {
      ++pos_;
      v.kind_ = JsonValue::Kind::kArray;
      if (Peek() == ']') return ++pos_, v;
      while (true) {
        v.array_.push_back(ParseValue());
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        Expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind_ = JsonValue::Kind::kString;
      v.string_ = ParseString();
      return v;
    }
    if (Literal("true")) return v.kind_ = JsonValue::Kind::kBool, v.boolean_ = true, v;
    // Only the kind changes, since boolean_ already defaults to false; null leaves the default
    // kind kNull.
    if (Literal("false")) return v.kind_ = JsonValue::Kind::kBool, v;
    if (Literal("null")) return v;
    // strtod reads from the current offset; end == start means no number begins there.
    const char* start = text_.c_str() + pos_;
    char* end = nullptr;
    v.number_ = std::strtod(start, &end);
    if (end == start) Fail("unexpected character");
    pos_ += static_cast<std::size_t>(end - start);
    v.kind_ = JsonValue::Kind::kNumber;
    return v;
  }

  const std::string& text_;
  std::size_t pos_ = 0;
};

JsonValue JsonValue::Parse(const std::string& text) { return JsonParser(text).ParseDocument(); }

// The whole file is read in binary mode and then parsed as one string.
JsonValue JsonValue::ParseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return Parse(buffer.str());
}

// A value that is not an object has an empty map, so any key throws here too.
const JsonValue& JsonValue::operator[](const std::string& key) const {
  auto it = object_.find(key);
  if (it == object_.end()) throw std::runtime_error("JSON: no member " + key);
  return it->second;
}

}  // namespace kx::test
