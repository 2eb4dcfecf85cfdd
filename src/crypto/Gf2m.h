// Arithmetic in binary fields GF(2^m) = GF(2)[x] / (x^m + x^k1 [+ x^k2 + x^k3] + 1), elements
// in 64-bit words, least significant first (bit i of the element is the coefficient of x^i).
// Every operation runs in time independent of the values: no branch and no table index depends
// on an element.
//
// The carry-less 64 x 64 product comes from a backend: `PortableClmul` (integer multiplications
// of masked operands, any processor) or `PclmulClmul` (the PCLMULQDQ instruction). The field
// operations are templates over the backend; the PCLMULQDQ instantiations live in a source file
// compiled for that instruction, and callers choose through `HasPclmul()`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kx::gf2m {

// The reduction polynomial x^M + x^K... + 1, the middle exponents K in descending order.
template <int M, int... K>
struct FieldParams {
  static constexpr int kBits = M;
  static constexpr int kWords = (M + 63) / 64;
  static constexpr int kTopBits = M - 64 * (kWords - 1);  // bits used in the top word
  static constexpr std::array<int, sizeof...(K)> kMiddle{K...};
  using Element = std::array<std::uint64_t, kWords>;

  static_assert(kTopBits > 0 && kTopBits < 64, "m must not be a multiple of 64");
  static_assert(((K < kTopBits) && ...), "the final fold must stay inside the lowest word");
  static_assert(((M - K > 64) && ...), "a fold must land below the folded word");
};

using Field167 = FieldParams<167, 6>;          // x^167 + x^6 + 1
using Field211 = FieldParams<211, 11, 10, 8>;  // x^211 + x^11 + x^10 + x^8 + 1
using Field168 = FieldParams<168, 15, 3, 2>;   // x^168 + x^15 + x^3 + x^2 + 1

// Field operations over a backend B (PortableClmul or PclmulClmul).
template <class F, class B>
struct Arith {
  using Element = typename F::Element;
  static constexpr int N = F::kWords;

  // Reduces the 2N-word polynomial c modulo the field polynomial into r.
  static void Reduce(Element& r, std::uint64_t* c) {
    for (int i = 2 * N - 1; i >= N; --i) {
      const std::uint64_t t = c[i];
      FoldWord(c, t, 64 * i - F::kBits);
      for (int k : F::kMiddle) FoldWord(c, t, 64 * i - F::kBits + k);
    }
    const std::uint64_t t = c[N - 1] >> F::kTopBits;
    c[N - 1] &= (std::uint64_t{1} << F::kTopBits) - 1;
    c[0] ^= t;
    for (int k : F::kMiddle) c[0] ^= t << k;
    for (int i = 0; i < N; ++i) r[i] = c[i];
  }

  static void Mul(Element& r, const Element& a, const Element& b) {
    std::uint64_t c[2 * N];
    B::template MulWide<N>(c, a.data(), b.data());
    Reduce(r, c);
  }
  static void Sqr(Element& r, const Element& a) {
    std::uint64_t c[2 * N];
    B::template SqrWide<N>(c, a.data());
    Reduce(r, c);
  }
  // r = a^(2^n).
  static void SqrN(Element& r, const Element& a, int n) {
    r = a;
    for (int i = 0; i < n; ++i) Sqr(r, r);
  }
  static void Add(Element& r, const Element& a, const Element& b) {
    for (int i = 0; i < N; ++i) r[i] = a[i] ^ b[i];
  }

  // r = a^-1 (0 for a = 0) by Itoh-Tsujii: a^-1 = (a^(2^(m-1) - 1))^2, the power built from
  // a^(2^j - 1) along the bits of m - 1.
  static void Inv(Element& r, const Element& a) {
    constexpr int e = F::kBits - 1;
    int top = 31 - __builtin_clz(static_cast<unsigned>(e));
    Element beta = a;  // a^(2^j - 1) with j the bits of e above the current one
    int j = 1;
    for (int bit = top - 1; bit >= 0; --bit) {
      Element t;
      SqrN(t, beta, j);
      Mul(beta, t, beta);  // j -> 2j
      j *= 2;
      if ((e >> bit) & 1) {
        Sqr(t, beta);
        Mul(beta, t, a);  // j -> j + 1
        j += 1;
      }
    }
    Sqr(r, beta);
  }

  // The square root: a^(2^(m-1)).
  static void Sqrt(Element& r, const Element& a) { SqrN(r, a, F::kBits - 1); }

  // The absolute trace a + a^2 + ... + a^(2^(m-1)), 0 or 1.
  static int Trace(const Element& a) {
    Element t = a, s = a;
    for (int i = 1; i < F::kBits; ++i) {
      Sqr(t, t);
      Add(s, s, t);
    }
    return static_cast<int>(s[0] & 1);
  }

  // For odd m: the half-trace sum a^(4^i) for i = 0..(m-1)/2, a solution of z^2 + z = a when
  // the trace of a is 0.
  static void HalfTrace(Element& r, const Element& a) {
    static_assert(F::kBits % 2 == 1, "the half-trace solves z^2 + z = a only for odd m");
    Element t = a;
    r = a;
    for (int i = 1; i <= (F::kBits - 1) / 2; ++i) {
      Sqr(t, t);
      Sqr(t, t);
      Add(r, r, t);
    }
  }

  // A solution z of z^2 + z = a; false when there is none (the trace of a is 1). The other
  // solution is z + 1. Odd m: the half-trace. Even m: the method of IEEE 1363 A.4.7 with a fixed
  // element of trace 1.
  static bool SolveQuadratic(Element& z, const Element& a) {
    if constexpr (F::kBits % 2 == 1) {
      HalfTrace(z, a);
    } else {
      static const Element tau = TraceOneElement();
      Element w = a, w2, t;
      z = Element{};
      for (int i = 1; i < F::kBits; ++i) {
        Sqr(w2, w);
        Mul(t, w2, tau);
        Sqr(z, z);
        Add(z, z, t);
        Add(w, w2, a);
      }
    }
    Element c;
    Sqr(c, z);
    Add(c, c, z);
    return Equal(c, a);
  }

  static bool IsZero(const Element& a) {
    std::uint64_t acc = 0;
    for (int i = 0; i < N; ++i) acc |= a[i];
    return acc == 0;
  }
  static bool Equal(const Element& a, const Element& b) {
    std::uint64_t acc = 0;
    for (int i = 0; i < N; ++i) acc |= a[i] ^ b[i];
    return acc == 0;
  }

 private:
  // The first power of x whose trace is 1.
  static Element TraceOneElement() {
    for (int j = 1; j < F::kBits; ++j) {
      Element e{};
      e[j / 64] = std::uint64_t{1} << (j % 64);
      if (Trace(e) == 1) return e;
    }
    return Element{};  // not reached: the trace is not identically zero
  }

  // c ^= t * x^offset for 0 <= offset, the word at offset / 64 and the next.
  static void FoldWord(std::uint64_t* c, std::uint64_t t, int offset) {
    const int q = offset / 64, s = offset % 64;
    c[q] ^= t << s;
    if (s != 0) c[q + 1] ^= t >> (64 - s);
  }
};

// True when the processor has PCLMULQDQ (read once).
bool HasPclmul();

}  // namespace kx::gf2m
