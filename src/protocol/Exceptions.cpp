#include "protocol/Exceptions.h"

#include <cstdarg>
#include <cstdio>

namespace kx {

FatalError::FatalError(std::string text) : text_(std::move(text)) {
  if (text_.size() > kMaxText) text_.resize(kMaxText);
}

FatalError FatalError::Format(const char* format, ...) {
  char buffer[kMaxText + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return FatalError(buffer);
}

FatalError InternalError(int line, const char* file) {
  return FatalError::Format("*** Internal error at line %d in file %s ***", line, file);
}

std::uint16_t SMLibError(std::uint32_t code) {
  static constexpr std::uint16_t kLibErrors[16] = {
      0x5081, 0x5004, 0x5005, 0x5006, 0x5082, 0x5083, 0x5084, 0x5085,
      0x5086, 0x5087, 0x5001, 0x5002, 0x5008, 0x5003, 0x508C, 0x500B,
  };
  return code < 16 ? kLibErrors[code] : 0x5080;
}

}  // namespace kx
