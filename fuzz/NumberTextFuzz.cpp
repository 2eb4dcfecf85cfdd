// Number syntax and value conversion on arbitrary bytes, checked against the C library's
// correctly rounded strtod/strtof (this process keeps the "C" locale) on the accepted prefix,
// and the Double text form round trip on every 8-byte pattern.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "machine/NumberText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t k = kx::NumberLength(text);
  if (k > size) std::abort();
  const double d = kx::ScanDouble(text);
  const float f = kx::ScanSingle(text);
  if (k > 0) {
    // A number that the syntax accepts is read the same way by the value conversion.
    const std::string prefix(text.substr(0, k));
    if (std::bit_cast<std::uint64_t>(kx::ScanDouble(prefix)) != std::bit_cast<std::uint64_t>(d))
      std::abort();
    if (std::bit_cast<std::uint64_t>(std::strtod(prefix.c_str(), nullptr)) !=
        std::bit_cast<std::uint64_t>(d))
      std::abort();
    if (std::bit_cast<std::uint32_t>(std::strtof(prefix.c_str(), nullptr)) !=
        std::bit_cast<std::uint32_t>(f))
      std::abort();
  }
  if (size == 8) {
    double v;
    std::memcpy(&v, data, 8);
    if (std::isfinite(v) && kx::ScanDouble(kx::FormatDouble(v)) != v) std::abort();
  }
  return 0;
}
