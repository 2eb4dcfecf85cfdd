// The one comparison every MAC, tag and padding check uses: its running time depends only on
// the length, never on where the first difference is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/SecretMarks.h"

namespace kx {

inline bool ConstantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < length; ++i) diff = diff | (a[i] ^ b[i]);
  // The outcome is the result: public once the whole length was compared.
  return Declassify(diff == 0);
}

}  // namespace kx
