#include "keys/KeyFileParser.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "keys/KeyData.h"

namespace kx {

bool FileLineSource::Next(std::string& line) {
  line.clear();
  int c = std::getc(file_);
  if (c == EOF) return false;
  while (c != EOF && c != '\n') {
    line.push_back(static_cast<char>(c));
    if (line.size() == kMaxLine) break;  // the rest continues as the next line
    c = std::getc(file_);
  }
  return true;
}

bool TextLineSource::Next(std::string& line) {
  if (text_.empty()) return false;
  std::size_t end = 0;
  while (end < text_.size() && end < kMaxLine && text_[end] != '\n') ++end;
  line.assign(text_.substr(0, end));
  // As for a file: a line cut at 255 characters leaves its line end to the next line.
  const bool newline = end < kMaxLine && end < text_.size();
  text_.remove_prefix(newline ? end + 1 : end);
  return true;
}

namespace {

[[noreturn]] void Bad() { throw FileException(feBadKeyFile); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Reads the tokens of one statement. Whitespace separates tokens; an underscore where a token is
// expected moves on to the next line; an apostrophe or REM ends the statement like the line end.
class Tokenizer {
 public:
  explicit Tokenizer(LineSource& lines) : lines_(lines) {}

  // Starts the next statement; false at the end of the input.
  bool NextLine() {
    if (!lines_.Next(line_)) return false;
    pos_ = 0;
    return true;
  }

  // True when the statement has ended (line end, comment); does not consume a token otherwise.
  bool AtEnd() {
    SkipSpace();
    return pos_ >= line_.size();
  }

  // Consumes the keyword when it stands next, in any case and not followed by a letter or digit.
  bool Keyword(std::string_view word) {
    if (AtEnd() || !MatchesKeyword(word)) return false;
    pos_ += word.size();
    return true;
  }

  void Expect(std::string_view word) {
    if (!Keyword(word)) Bad();
  }

  bool Symbol(char symbol) {
    if (AtEnd() || line_[pos_] != symbol) return false;
    ++pos_;
    return true;
  }

  void ExpectSymbol(char symbol) {
    if (!Symbol(symbol)) Bad();
  }

  bool AtQuote() { return !AtEnd() && line_[pos_] == '"'; }

  // A number: decimal digits, or & followed by H, O or B (any case, whitespace allowed between)
  // and digits of that base, or & followed by octal digits. Values beyond 32 bits are errors.
  std::uint32_t Number() {
    if (AtEnd()) Bad();
    unsigned base = 10;
    if (line_[pos_] == '&') {
      ++pos_;
      while (pos_ < line_.size() && IsSpace(line_[pos_])) ++pos_;
      if (pos_ >= line_.size()) Bad();
      switch (std::toupper(static_cast<unsigned char>(line_[pos_]))) {
        case 'H':
          base = 16, ++pos_;
          break;
        case 'O':
          base = 8, ++pos_;
          break;
        case 'B':
          base = 2, ++pos_;
          break;
        default:
          base = 8;
          break;
      }
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; pos_ < line_.size(); ++pos_, ++digits) {
      const int digit = DigitValue(line_[pos_]);
      if (digit < 0 || static_cast<unsigned>(digit) >= base) break;
      value = value * base + static_cast<unsigned>(digit);
      if (value > 0xFFFFFFFFu) Bad();
    }
    if (digits == 0) Bad();
    return static_cast<std::uint32_t>(value);
  }

  // A quoted string at the cursor: its characters, a backslash taking the next one literally.
  // It must end on the same line.
  void String(std::vector<std::uint8_t>& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= line_.size()) Bad();
      char c = line_[pos_++];
      if (c == '"') return;
      if (c == '\\') {
        if (pos_ >= line_.size()) Bad();
        c = line_[pos_++];
      }
      out.push_back(static_cast<std::uint8_t>(c));
    }
  }

 private:
  static int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool MatchesKeyword(std::string_view word) const {
    if (line_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(line_[pos_ + i])) != word[i]) return false;
    }
    return pos_ + word.size() == line_.size() || !IsAlnum(line_[pos_ + word.size()]);
  }

  // Skips whitespace and line continuations; a comment ends the line.
  void SkipSpace() {
    for (;;) {
      while (pos_ < line_.size() && IsSpace(line_[pos_])) ++pos_;
      if (pos_ >= line_.size()) return;
      const char c = line_[pos_];
      if (c == '\'' || MatchesKeyword("REM")) {
        pos_ = line_.size();
        return;
      }
      if (c != '_') return;
      if (!lines_.Next(line_)) {  // a continuation at the end of the file ends the statement
        line_.clear();
      }
      pos_ = 0;
    }
  }

  LineSource& lines_;
  std::string line_;
  std::size_t pos_ = 0;
};

std::uint32_t Ranged(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  if (value < low || value > high) Bad();
  return value;
}

void KeyStatement(Tokenizer& tokens, KeyData& keys) {
  const int number = static_cast<int>(Ranged(tokens.Number(), 0, KeyData::kKeyCount - 1));
  std::uint32_t declaredLength = 0;  // 0: none declared
  std::uint8_t attribute = KeyData::kNoAttribute;
  if (tokens.Symbol('(')) {
    declaredLength = Ranged(tokens.Number(), 1, KeyData::kMaxKeyLength);
    if (tokens.Symbol(',')) attribute = static_cast<std::uint8_t>(Ranged(tokens.Number(), 0, 15));
    tokens.ExpectSymbol(')');
  }
  // A declaration without values defines no key bytes: rejected.
  tokens.ExpectSymbol('=');
  std::vector<std::uint8_t> bytes;
  do {
    if (tokens.AtQuote()) {
      tokens.String(bytes);
    } else {
      bytes.push_back(static_cast<std::uint8_t>(Ranged(tokens.Number(), 0, 255)));
    }
    if (bytes.size() > KeyData::kMaxKeyLength) Bad();
  } while (tokens.Symbol(','));
  if (!tokens.AtEnd()) Bad();
  if (bytes.empty()) Bad();
  if (declaredLength != 0 && bytes.size() != declaredLength) Bad();
  keys.SetKey(number, bytes.data(), bytes.size(), attribute);
}

void PolynomialsStatement(Tokenizer& tokens, KeyData& keys) {
  tokens.ExpectSymbol('=');
  const std::uint32_t a = tokens.Number();
  tokens.ExpectSymbol(',');
  const std::uint32_t b = tokens.Number();
  if (!tokens.AtEnd()) Bad();
  keys.SetPolynomials(a, b);
}

}  // namespace

void ParseKeyFile(LineSource& lines, KeyData& keys) {
  Tokenizer tokens(lines);
  while (tokens.NextLine()) {
    if (tokens.AtEnd()) continue;  // empty or comment-only line
    tokens.Expect("DECLARE");
    if (tokens.Keyword("POLYNOMIALS")) {
      PolynomialsStatement(tokens, keys);
    } else {
      tokens.Expect("KEY");
      KeyStatement(tokens, keys);
    }
  }
}

}  // namespace kx
