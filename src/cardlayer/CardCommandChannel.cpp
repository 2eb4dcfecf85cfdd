/*
 * Turns text templates into short command APDUs in Buffer, sends them through the port's reader,
 * and reads response fields back out of the same Buffer. SendCommand takes each token or %
 * directive in turn, pulling values from an ArgumentList into a CommandWriter, then adds Lc and Le
 * and calls Exchange. ParseResponse walks a response template with a ResponseReader and a
 * DestinationList over the ResponseSize bytes the last Exchange left, so it must follow one.
 * Format, size and status errors are thrown as CommsException, and both Exchange and ParseResponse
 * record the code in LastStatus before rethrowing.
 */
#include "cardlayer/CardCommandChannel.h"

#include <bit>
#include <cstring>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "cardlayer/CommandExchange.h"
#include "readers/ProcessorCardReader.h"

namespace kx {

namespace {

[[noreturn]] void Fail(std::uint16_t sw) { throw CommsException(sw); }

// Commas count as separators, so "0x00, 0xA4" and "0x00 0xA4" build the same bytes.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }

void SkipSeparators(std::string_view& cursor) {
  while (!cursor.empty() && IsSeparator(cursor.front())) cursor.remove_prefix(1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the low width bytes of value, most significant first: 0x1234 at width 3 gives 00 12 34.
void StoreBigEndian(std::uint8_t* out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

std::uint64_t LoadBigEndian(const std::uint8_t* in, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | in[i];
  return value;
}

// Appends bytes to the command being built; past the buffer is swCommandTooLong.
class CommandWriter {
 public:
  CommandWriter(std::uint8_t* buffer, std::size_t capacity)
      : buffer_(buffer), capacity_(capacity) {}
  std::uint8_t* Reserve(std::size_t n) {
    // Compares n against the space left, so n cannot wrap size_ + n; size_ never exceeds
    // capacity_.
    if (n > capacity_ - size_) Fail(swCommandTooLong);
    std::uint8_t* p = buffer_ + size_;
    size_ += n;
    return p;
  }
  void Integer(std::uint64_t value, int width) { StoreBigEndian(Reserve(width), value, width); }
  // count bytes of an integer: the low bytes below 4, else zeros and the 4 bytes.
  void CountedInteger(std::int64_t count, std::uint32_t value) {
    if (count < 0) Fail(swCommandFormat);
    // The count is checked against the whole buffer before the cast, so a huge 64-bit count fails
    // as too long instead of being truncated. For count 6 and 0x01020304 the field is 00 00 01 02
    // 03 04; for count 2 it is 03 04.
    if (count > static_cast<std::int64_t>(capacity_)) Fail(swCommandTooLong);
    const auto n = static_cast<std::size_t>(count);
    std::uint8_t* p = Reserve(n);
    if (n < 4) {
      StoreBigEndian(p, value, static_cast<int>(n));
    } else {
      std::memset(p, 0, n - 4);
      StoreBigEndian(p + n - 4, value, 4);
    }
  }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Consumes the response data; past its end is swResponseTooShort.
class ResponseReader {
 public:
  ResponseReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* Take(std::size_t n) {
    // Uses the same wrap-free test as the writer; pos_ stays at or below size_.
    if (n > size_ - pos_) Fail(swResponseTooShort);
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  std::size_t remaining() const { return size_ - pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Hands out template arguments in order; a missing one or one of the wrong kind is
// swCommandFormat.
class ArgumentList {
 public:
  ArgumentList(const TemplateArg* begin, const TemplateArg* end) : it_(begin), end_(end) {}
  const TemplateArg& Next(TemplateArg::Kind kind) {
    if (it_ == end_ || it_->kind() != kind) Fail(swCommandFormat);
    return *it_++;
  }
  std::int64_t Integer() { return Next(TemplateArg::kInteger).integer(); }
  // Bytes of a counted field: a byte pointer or a string pointer.
  const std::uint8_t* Bytes() {
    // A string pointer is accepted where bytes are expected, so %*s can take text; only the count
    // decides how many bytes are copied.
    if (it_ != end_ && it_->kind() == TemplateArg::kString) {
      return reinterpret_cast<const std::uint8_t*>((it_++)->text());
    }
    return Next(TemplateArg::kBytes).bytes();
  }

 private:
  const TemplateArg* it_;
  const TemplateArg* end_;
};

class DestinationList {
 public:
  DestinationList(const ResponseDest* begin, const ResponseDest* end) : it_(begin), end_(end) {}
  // The next destination; it must be of this kind or a skip.
  const ResponseDest& Next(ResponseDest::Kind kind) {
    // A null destination (kSkip) may stand in for any kind, so a field is consumed without being
    // stored. Count has no such escape: %* needs a real count.
    if (it_ == end_ || (it_->kind() != kind && it_->kind() != ResponseDest::kSkip)) {
      Fail(swCommandFormat);
    }
    return *it_++;
  }
  std::int64_t Count() {
    if (it_ == end_ || it_->kind() != ResponseDest::kCount) Fail(swCommandFormat);
    return (it_++)->count();
  }

 private:
  const ResponseDest* it_;
  const ResponseDest* end_;
};

// The directive after '%': its letter and, for %*x and %Nx, the count source.
struct Directive {
  char letter = 0;
  bool starred = false;
  bool counted = false;  // %Ns / %Nd
  std::int64_t count = 0;
};

// After '%', a '*' takes the count from the next argument or destination. Digits or '-' read a
// count written in the template, as in %5s, and ParseNumber accepts the following 's' or 'd' as
// its end. A negative count such as %-1s parses here and is refused by the callers.
Directive ReadDirective(std::string_view& cursor) {
  Directive d;
  if (cursor.empty()) Fail(swCommandFormat);
  if (cursor.front() == '*') {
    d.starred = true;
    cursor.remove_prefix(1);
  } else if ((cursor.front() >= '0' && cursor.front() <= '9') || cursor.front() == '-') {
    int width = 0;
    d.counted = true;
    d.count = CardCommandChannel::ParseNumber(cursor, width);
  }
  if (cursor.empty()) Fail(swCommandFormat);
  d.letter = cursor.front();
  cursor.remove_prefix(1);
  if ((d.starred || d.counted) && d.letter != 's' && d.letter != 'd') Fail(swCommandFormat);
  return d;
}

}  // namespace

void CardCommandChannel::Exchange(std::uint16_t commandLength) {
  try {
    // length goes in as the command length and comes back as the response length, status word
    // included.
    std::uint16_t length = commandLength;
    ExchangeCommand(PortReader(), CommandParameters(), Buffer.data(), length, kBufferSize);
    if (length < 2) Fail(swCardError);
    const auto sw = static_cast<std::uint16_t>(Buffer[length - 2] << 8 | Buffer[length - 1]);
    ResponseSize = length - 2;
    LastStatus = sw;
    // This throw is caught by the handler below, so a rejected status word also leaves
    // ResponseSize at 0 and the word in LastStatus.
    if (sw != 0x9000 && (sw >> 8) != 0x61) Fail(sw);
  } catch (const CommsException& e) {
    ResponseSize = 0;
    LastStatus = e.sw();
    throw;
  } catch (const SMException&) {
    ResponseSize = 0;
    LastStatus = swSMError;
    throw;
  }
}

std::int32_t CardCommandChannel::ParseNumber(std::string_view& cursor, int& width) {
  bool negative = false;
  if (!cursor.empty() && cursor.front() == '-') {
    negative = true;
    cursor.remove_prefix(1);
  }
  // A '-' must be followed by a digit; the sign is applied at the end as the two's complement of
  // the 32-bit magnitude.
  if (cursor.empty() || cursor.front() < '0' || cursor.front() > '9') Fail(swCommandFormat);
  std::uint64_t magnitude = 0;
  bool hex = false;
  if (cursor.size() >= 2 && cursor[0] == '0' && (cursor[1] == 'x' || cursor[1] == 'X')) {
    hex = true;
    cursor.remove_prefix(2);
    std::size_t digits = 0;
    while (!cursor.empty() && HexDigit(cursor.front()) >= 0) {
      magnitude = magnitude << 4 | static_cast<std::uint64_t>(HexDigit(cursor.front()));
      // Each digit is checked against 32 bits at once, so overflow fails instead of wrapping;
      // leading zeros still add width.
      if (magnitude > 0xFFFFFFFFu) Fail(swCommandFormat);
      cursor.remove_prefix(1);
      ++digits;
    }
    if (digits == 0) Fail(swCommandFormat);
    if (digits > 2 * kBufferSize) Fail(swCommandFormat);
    // Width is the digit count rounded up to bytes: 0x123 and 0x0001 take 2 bytes, and
    // 0x0000000001 takes 5, which SendCommand refuses and ParseResponse accepts.
    width = static_cast<int>((digits + 1) / 2);
  } else {
    // A leading 0 means octal, so 010 is 8, 08 fails and 0 alone is zero.
    const unsigned base = cursor.front() == '0' ? 8 : 10;
    while (!cursor.empty() && cursor.front() >= '0' && cursor.front() <= '9') {
      const unsigned digit = static_cast<unsigned>(cursor.front() - '0');
      if (digit >= base) Fail(swCommandFormat);
      magnitude = magnitude * base + digit;
      if (magnitude > 0xFFFFFFFFu) Fail(swCommandFormat);
      cursor.remove_prefix(1);
    }
  }
  // A token ends at a separator, the end, or the letter of a %N directive.
  if (!cursor.empty() && !IsSeparator(cursor.front()) && cursor.front() != 's' &&
      cursor.front() != 'd') {
    Fail(swCommandFormat);
  }
  if (!hex) {
    // Decimal width is the fewest bytes that hold the value, with one more negative value per
    // width. 255 and -128 take 1 byte, while 256 and -129 take 2. -200 becomes 0xFFFFFF38 and is
    // written as FF 38.
    const std::uint64_t limit1 = negative ? 128 : 255;
    const std::uint64_t limit2 = negative ? 32768 : 65535;
    const std::uint64_t limit3 = negative ? 8388608 : 16777215;
    width = magnitude <= limit1 ? 1 : magnitude <= limit2 ? 2 : magnitude <= limit3 ? 3 : 4;
  }
  const std::uint32_t value = static_cast<std::uint32_t>(magnitude);
  return std::bit_cast<std::int32_t>(negative ? 0u - value : value);
}

void CardCommandChannel::SendCommand(std::string_view format,
                                     std::initializer_list<TemplateArg> args, std::uint32_t le) {
  // Built one byte up, so that Lc can go in front of the data without moving them.
  CommandWriter out(Buffer.data() + 1, kBufferSize - 1);
  ArgumentList arguments(args.begin(), args.end());
  std::string_view cursor = format;
  for (SkipSeparators(cursor); !cursor.empty(); SkipSeparators(cursor)) {
    if (cursor.front() != '%') {
      int width = 0;
      const std::int32_t value = ParseNumber(cursor, width);
      // A token wider than 4 bytes can only be hex with leading zeros.
      if (width > 4) Fail(swCommandFormat);
      out.Integer(static_cast<std::uint32_t>(value), width);
      continue;
    }
    cursor.remove_prefix(1);
    const Directive d = ReadDirective(cursor);
    if (d.starred || d.counted) {
      const std::int64_t count = d.starred ? arguments.Integer() : d.count;
      if (count < 0) Fail(swCommandFormat);
      if (d.letter == 's') {
        const std::uint8_t* bytes = arguments.Bytes();
        // A nonzero count with a null pointer is a format error; a zero count needs no pointer.
        if (count > static_cast<std::int64_t>(kBufferSize)) Fail(swCommandTooLong);
        std::uint8_t* p = out.Reserve(static_cast<std::size_t>(count));
        if (count != 0) {
          if (bytes == nullptr) Fail(swCommandFormat);
          std::memcpy(p, bytes, static_cast<std::size_t>(count));
        }
      } else {
        out.CountedInteger(count, static_cast<std::uint32_t>(arguments.Integer()));
      }
      continue;
    }
    switch (d.letter) {
      case 'c':
        out.Integer(static_cast<std::uint64_t>(arguments.Integer()), 1);
        break;
      case 'h':
        out.Integer(static_cast<std::uint64_t>(arguments.Integer()), 2);
        break;
      case 'a':
        out.Integer(static_cast<std::uint64_t>(arguments.Integer()), 3);
        break;
      case 'l':
        out.Integer(static_cast<std::uint64_t>(arguments.Integer()), 4);
        break;
      case 'f': {
        // The double is narrowed to float, and its IEEE bits are written big-endian in 4 bytes.
        const auto single = static_cast<float>(arguments.Next(TemplateArg::kReal).real());
        out.Integer(std::bit_cast<std::uint32_t>(single), 4);
        break;
      }
      case 's': {
        const char* text = arguments.Next(TemplateArg::kString).text();
        if (text == nullptr) Fail(swCommandFormat);
        const std::size_t n = std::strlen(text);
        if (n > kBufferSize) Fail(swCommandTooLong);
        // The string is written without its terminating NUL.
        std::memcpy(out.Reserve(n), text, n);
        break;
      }
      default:
        Fail(swCommandFormat);
    }
  }

  const std::size_t p = out.size();
  const bool hasLe = le != kNoLe;
  if (hasLe && le > 256) Fail(swLcLeError);
  std::uint8_t* b = Buffer.data();
  std::size_t length = 0;
  // Fewer than four bytes cannot hold CLA INS P1 P2.
  if (p < 4) Fail(swCommandTooShort);
  // Building started at Buffer[1], so the data already sit at Buffer[5], and moving the header
  // down frees Buffer[4] for Lc. Example: header plus 7 data bytes gives p 11, Lc 7 and length 12;
  // le 256 then appends 00, giving 13.
  std::memmove(b, b + 1, 4);  // the header back to offset 0; data stay at offset 5
  // With no data no Lc is written, so the command is the 4 header bytes plus any Le.
  if (p == 4) {
    length = 4;
  } else {
    if (p > 9999) Fail(swCommandTooLong);
    // A short command carries at most 255 data bytes: a longer one would wrap Lc.
    if (p - 4 > 255) Fail(swCommandTooLong);
    b[4] = static_cast<std::uint8_t>(p - 4);
    length = p + 1;
  }
  if (hasLe) {
    if (length >= kBufferSize) Fail(swCommandTooLong);
    b[length++] = static_cast<std::uint8_t>(le);
  }
  Exchange(static_cast<std::uint16_t>(length));
}

void CardCommandChannel::ParseResponse(const char* format,
                                       std::initializer_list<ResponseDest> dests) {
  try {
    // A negative ResponseSize reads as empty, and a size above the buffer is clipped, so reads
    // stay inside Buffer.
    const std::size_t size = ResponseSize > 0 ? static_cast<std::size_t>(ResponseSize) : 0;
    ResponseReader in(Buffer.data(), std::min(size, kBufferSize));
    DestinationList destinations(dests.begin(), dests.end());
    std::string_view cursor = format == nullptr ? std::string_view() : std::string_view(format);
    for (SkipSeparators(cursor); !cursor.empty(); SkipSeparators(cursor)) {
      if (cursor.front() != '%') {
        int width = 0;
        const auto value = static_cast<std::uint32_t>(ParseNumber(cursor, width));
        // A numeric token is an expected constant: bytes before the last four must be zero, and
        // the last up to four must equal the value's low bytes. "-1" expects FF, and
        // "0x0000000102" expects 00 00 00 01 02.
        const std::uint8_t* field = in.Take(static_cast<std::size_t>(width));
        const std::size_t tail = std::min<std::size_t>(width, 4);
        for (std::size_t i = 0; i + tail < static_cast<std::size_t>(width); ++i) {
          if (field[i] != 0) Fail(swUnexpectedResponse);
        }
        const std::uint32_t mask = tail == 4 ? 0xFFFFFFFFu : (1u << (8 * tail)) - 1;
        if (LoadBigEndian(field + width - tail, tail) != (value & mask)) {
          Fail(swUnexpectedResponse);
        }
        continue;
      }
      cursor.remove_prefix(1);
      const Directive d = ReadDirective(cursor);
      if (d.starred || d.counted) {
        const std::int64_t count = d.starred ? destinations.Count() : d.count;
        if (count < 0) Fail(swCommandFormat);
        // Checked before the cast and Take, so an oversized count fails as swResponseTooShort.
        if (count > static_cast<std::int64_t>(in.remaining())) Fail(swResponseTooShort);
        const auto n = static_cast<std::size_t>(count);
        if (d.letter == 's') {
          const ResponseDest& dest = destinations.Next(ResponseDest::kBytes);
          const std::uint8_t* field = in.Take(n);
          if (dest.kind() == ResponseDest::kBytes) {
            if (n > dest.bytes().capacity) Fail(swResponseTooLong);
            std::memcpy(dest.bytes().bytes, field, n);
            if (dest.bytes().length != nullptr) *dest.bytes().length = n;
          }
        } else {
          const ResponseDest& dest = destinations.Next(ResponseDest::kLong);
          const std::uint8_t* field = in.Take(n);
          // A counted integer keeps only its last four bytes; earlier bytes are consumed
          // unchecked.
          const std::size_t tail = std::min<std::size_t>(n, 4);
          if (dest.kind() == ResponseDest::kLong) {
            *static_cast<std::uint32_t*>(dest.pointer()) =
                static_cast<std::uint32_t>(LoadBigEndian(field + n - tail, tail));
          }
        }
        continue;
      }
      switch (d.letter) {
        case 'c': {
          const ResponseDest& dest = destinations.Next(ResponseDest::kByte);
          const std::uint8_t* field = in.Take(1);
          // The field is consumed even for a skip, so later fields stay aligned.
          if (dest.kind() != ResponseDest::kSkip)
            *static_cast<std::uint8_t*>(dest.pointer()) = *field;
          break;
        }
        case 'h': {
          const ResponseDest& dest = destinations.Next(ResponseDest::kWord);
          const std::uint8_t* field = in.Take(2);
          if (dest.kind() != ResponseDest::kSkip) {
            *static_cast<std::uint16_t*>(dest.pointer()) =
                static_cast<std::uint16_t>(LoadBigEndian(field, 2));
          }
          break;
        }
        case 'a':
        case 'l': {
          const ResponseDest& dest = destinations.Next(ResponseDest::kLong);
          const std::size_t n = d.letter == 'a' ? 3 : 4;
          const std::uint8_t* field = in.Take(n);
          if (dest.kind() != ResponseDest::kSkip) {
            *static_cast<std::uint32_t*>(dest.pointer()) =
                static_cast<std::uint32_t>(LoadBigEndian(field, n));
          }
          break;
        }
        case 'f': {
          const ResponseDest& dest = destinations.Next(ResponseDest::kFloat);
          const std::uint8_t* field = in.Take(4);
          if (dest.kind() != ResponseDest::kSkip) {
            *static_cast<float*>(dest.pointer()) =
                std::bit_cast<float>(static_cast<std::uint32_t>(LoadBigEndian(field, 4)));
          }
          break;
        }
        case 's': {
          const ResponseDest& dest = destinations.Next(ResponseDest::kText);
          // %s and %b take everything left, so any later field with bytes to read fails as too
          // short. %s needs room for n bytes plus its NUL.
          const std::size_t n = in.remaining();
          const std::uint8_t* field = in.Take(n);
          if (dest.kind() != ResponseDest::kSkip) {
            if (n + 1 > dest.text().capacity) Fail(swResponseTooLong);
            std::memcpy(dest.text().text, field, n);
            dest.text().text[n] = '\0';
          }
          break;
        }
        case 'b': {
          const ResponseDest& dest = destinations.Next(ResponseDest::kBytes);
          const std::size_t n = in.remaining();
          const std::uint8_t* field = in.Take(n);
          if (dest.kind() != ResponseDest::kSkip) {
            if (n > dest.bytes().capacity) Fail(swResponseTooLong);
            std::memcpy(dest.bytes().bytes, field, n);
            if (dest.bytes().length != nullptr) *dest.bytes().length = n;
          }
          break;
        }
        default:
          Fail(swCommandFormat);
      }
    }
    // Unread bytes fail, so the template must account for the whole response.
    if (in.remaining() != 0) Fail(swResponseTooLong);
  } catch (const CommsException& e) {
    // Only LastStatus changes here; ResponseSize and Buffer keep the last exchange, so the
    // response can be parsed again.
    LastStatus = e.sw();
    throw;
  }
}

}  // namespace kx
