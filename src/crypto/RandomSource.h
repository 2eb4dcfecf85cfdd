// Where code that needs random bytes gets them: the runtime's SHA-1 random generator in
// production, a fixed script in tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out[0..length) with the next random bytes, in one draw.
  virtual void Fill(std::uint8_t* out, std::size_t length) = 0;
};

}  // namespace kx
