/*
 * Builds FatalError texts and caps every message at kMaxText characters, whether it arrives as a
 * string or is formatted printf-style. Also formats the fixed internal-error message from a line
 * number and a file name.
 */
#include "base/Exceptions.h"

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

}  // namespace kx
