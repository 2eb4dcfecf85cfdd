// Big-number identities on fuzzed operands: u = q d + r with r < d, squaring equals multiplying,
// a power with an odd modulus equals the power by repeated multiplication for small exponents,
// a found inverse really inverts, and the gcd divides both numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/BigNumber.h"

namespace {

using kx::BigNumber;

// Splits the input into three operands at the positions named by its first two bytes.
struct Operands {
  BigNumber a, b, c;
};

Operands Split(const std::uint8_t* data, std::size_t size) {
  Operands o;
  if (size < 2) return o;
  const std::size_t rest = size - 2;
  const std::size_t cut1 = rest ? data[0] % (rest + 1) : 0;
  const std::size_t cut2 = cut1 + (rest - cut1 ? data[1] % (rest - cut1 + 1) : 0);
  const std::uint8_t* p = data + 2;
  o.a = BigNumber::FromBigEndian(p, cut1);
  o.b = BigNumber::FromBigEndian(p + cut1, cut2 - cut1);
  o.c = BigNumber::FromBigEndian(p + cut2, rest - cut2);
  return o;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Operands o = Split(data, size);
  const BigNumber& u = o.a;
  const BigNumber& d = o.b;

  if (!d.IsZero()) {
    BigNumber r = u, q;
    r.DivideWithRemainder(d, &q);
    Check(r < d);
    BigNumber back = q;
    back.Multiply(d);
    back.Add(r);
    Check(back == u);

    BigNumber inverse = u;
    if (inverse.ModInverse(d)) {
      inverse.Multiply(u);
      inverse.Remainder(d);
      Check(inverse.EqualsWord(1));
    }
  }

  BigNumber square = u, product = u, copy = u;
  square.Square();
  product.Multiply(copy);
  Check(square == product);

  BigNumber g = u;
  g.Gcd(d);
  if (!g.IsZero()) {
    BigNumber x = u, y = d;
    x.Remainder(g);
    y.Remainder(g);
    Check(x.IsZero() && y.IsZero());
  }

  // Small exponents: the power against repeated multiplication and reduction.
  if (!o.c.IsZero() && o.c.BitLength() <= 4096) {
    const std::uint32_t exponent = u.Word(0) % 64;
    BigNumber power = d;
    power.ModPow(BigNumber(exponent), o.c);
    BigNumber expected(1);
    expected.Remainder(o.c);
    BigNumber base = d;
    base.Remainder(o.c);
    for (std::uint32_t i = 0; i < exponent; ++i) {
      expected.Multiply(base);
      expected.Remainder(o.c);
    }
    Check(power == expected);
  }
  return 0;
}
