// Exceptions shared by every subsystem. Errors travel as exceptions carrying a code; the
// boundaries a Terminal program sees turn them into P-code errors, FileError, SW1SW2 or
// LibError.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace kx {

// Outside text made safe to quote in a message shown on a terminal: control bytes, bytes that
// are not UTF-8 and C1 control characters become \xHH; everything else is kept.
std::string PrintableText(std::string_view text);

// A condition that ends the run: main prints "\nFatal error: %s\n" and exits with status 1.
// The text keeps at most 1023 characters.
class FatalError : public std::exception {
 public:
  static constexpr std::size_t kMaxText = 1023;

  explicit FatalError(std::string text);
  // printf-style constructor; the formatted text is cut to kMaxText characters.
  [[gnu::format(printf, 1, 2)]] static FatalError Format(const char* format, ...);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// "*** Internal error at line %d in file %s ***": an internal consistency failure.
FatalError InternalError(int line, const char* file);
#define KX_INTERNAL_ERROR(file) ::kx::InternalError(__LINE__, file)

// The machine's interpreter stopped in an execution state (esProgramExit, esPCodeError, ...).
class ExecutionException : public std::exception {
 public:
  explicit ExecutionException(std::uint16_t state) : state_(state) {}
  std::uint16_t state() const noexcept { return state_; }
  const char* what() const noexcept override { return "execution state"; }

 private:
  std::uint16_t state_;
};

// A host file error (fe code).
class FileException : public std::exception {
 public:
  explicit FileException(std::uint16_t code) : code_(code) {}
  std::uint16_t code() const noexcept { return code_; }
  const char* what() const noexcept override { return "file error"; }

 private:
  std::uint16_t code_;
};

// A reader, protocol or card-layer failure, carrying a status word.
class CommsException : public std::exception {
 public:
  explicit CommsException(std::uint16_t sw) : sw_(sw) {}
  std::uint16_t sw() const noexcept { return sw_; }
  const char* what() const noexcept override { return "communication error"; }

 private:
  std::uint16_t sw_;
};

// A failure of the secure-messaging engine or the block-cipher helpers, carrying a code (0..15
// are defined). Where a Terminal program sees it, it becomes SW1SW2 = swSMError and the LibError
// value of SMLibError.
class SMException : public std::exception {
 public:
  explicit SMException(std::uint32_t code) : code_(code) {}
  std::uint32_t code() const noexcept { return code_; }
  const char* what() const noexcept override { return "secure messaging error"; }

 private:
  std::uint32_t code_;
};

// A BER-TLV coding failure: a malformed or too large length or range (format), a result above
// the size limit (no room), a tag cut off or invalid (tag). The value is the low byte of the TLV
// library's LibError code.
class TLVException : public std::exception {
 public:
  enum Kind : std::uint8_t { kFormat = 0x01, kNoRoom = 0x03, kTag = 0x04 };
  explicit TLVException(Kind kind) : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return "TLV error"; }

 private:
  Kind kind_;
};

// The LibError value of an SMException code; 0x5080 for codes above 15.
std::uint16_t SMLibError(std::uint32_t code);

}  // namespace kx
