/*
 * Builds the text of fatal errors: the constructor caps it at kMaxText characters, Format fills a
 * buffer of the same cap, and PrintableText keeps printable ASCII and whole UTF-8 sequences of
 * printable code points while writing every other byte as \xHH.
 */
#include "protocol/Exceptions.h"

#include <cstdarg>
#include <cstdio>

namespace kx {

FatalError::FatalError(std::string text) : text_(std::move(text)) {
  if (text_.size() > kMaxText) text_.resize(kMaxText);
}

FatalError FatalError::Format(const char* format, ...) {
  // One byte beyond kMaxText holds the terminator; vsnprintf cuts a longer result there, so the
  // constructor never has to truncate it further.
  char buffer[kMaxText + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return FatalError(buffer);
}

std::string PrintableText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto escape = [&out](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A whole UTF-8 sequence of a printable code point (no overlong forms, surrogates or C1).
    const int length = c >= 0xC2 && c <= 0xDF   ? 2
                       : c >= 0xE0 && c <= 0xEF ? 3
                       : c >= 0xF0 && c <= 0xF4 ? 4
                                                : 0;
    std::uint32_t point = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    bool valid = length != 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3F);
    }
    const std::uint32_t least = length == 2 ? 0xA0 : length == 3 ? 0x800 : 0x10000;
    // Example: C3 A9 gives 0xE9 and is kept; C2 85 gives 0x85, below 0xA0, so C2 is escaped alone
    // and 85, not a lead byte, is escaped on the next pass, giving \xC2\x85.
    if (valid && point >= least && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF)) {
      out.append(text.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    } else {
      escape(c);
      ++i;
    }
  }
  return out;
}

FatalError InternalError(int line, const char* file) {
  return FatalError::Format("*** Internal error at line %d in file %s ***", line, file);
}

}  // namespace kx
