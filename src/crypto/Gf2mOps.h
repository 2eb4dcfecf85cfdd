// Fills the operation table of a binary field for one backend. Included by the two source files
// that instantiate it (portable, PCLMULQDQ); nothing else includes it.
#pragma once

#include <cstdint>

#include "crypto/BinaryField.h"
#include "crypto/Gf2m.h"

namespace kx::gf2m {

template <class F, class B>
struct OpsFor {
  using A = Arith<F, B>;
  using E = typename F::Element;
  static constexpr int N = F::kWords;

  static E In(const Gf2mElement& a) {
    E r;
    for (int i = 0; i < N; ++i) r[i] = a[i];
    return r;
  }
  static Gf2mElement Out(const E& a) {
    Gf2mElement r{};
    for (int i = 0; i < N; ++i) r[i] = a[i];
    return r;
  }
  // r and s swap when mask is all ones; unchanged when it is 0.
  static void CondSwap(E& r, E& s, std::uint64_t mask) {
    for (int i = 0; i < N; ++i) {
      const std::uint64_t t = (r[i] ^ s[i]) & mask;
      r[i] ^= t;
      s[i] ^= t;
    }
  }

  static void Mul(Gf2mElement& r, const Gf2mElement& a, const Gf2mElement& b) {
    E t;
    A::Mul(t, In(a), In(b));
    r = Out(t);
  }
  static void Sqr(Gf2mElement& r, const Gf2mElement& a) {
    E t;
    A::Sqr(t, In(a));
    r = Out(t);
  }
  static void Inv(Gf2mElement& r, const Gf2mElement& a) {
    E t;
    A::Inv(t, In(a));
    r = Out(t);
  }
  static void Sqrt(Gf2mElement& r, const Gf2mElement& a) {
    E t;
    A::Sqrt(t, In(a));
    r = Out(t);
  }
  static int Trace(const Gf2mElement& a) { return A::Trace(In(a)); }
  static bool Solve(Gf2mElement& z, const Gf2mElement& a) {
    E t;
    const bool ok = A::SolveQuadratic(t, In(a));
    z = Out(t);
    return ok;
  }

  // Montgomery ladder in Lopez-Dahab projective x-coordinates, starting from (1 : 0) (infinity)
  // and (x : 1) (P), so that leading zero bits cost the same as any other. Per bit:
  //   sum    (X1:Z1) + (X2:Z2), difference P:  Z = (X1 Z2 + X2 Z1)^2,  X = x Z + X1 Z2 X2 Z1
  //   double (X:Z):                            X = (X^2 + sqrt(b) Z^2)^2,  Z = X^2 Z^2
  static void Ladder(Gf2mElement out[4], const std::uint64_t* k, int bits, const Gf2mElement& xp,
                     const Gf2mElement& sqrtBp) {
    const E x = In(xp), sqrtB = In(sqrtBp);
    E x1{}, z1{}, x2 = x, z2{};
    x1[0] = 1;
    z2[0] = 1;
    std::uint64_t swapped = 0;
    for (int i = bits - 1; i >= 0; --i) {
      const std::uint64_t bit = (k[i / 64] >> (i % 64)) & 1;
      const std::uint64_t mask = 0 - (bit ^ swapped);
      CondSwap(x1, x2, mask);
      CondSwap(z1, z2, mask);
      swapped = bit;
      E t1, t2, t3;
      // (x2 : z2) := (x1 : z1) + (x2 : z2)
      A::Mul(t1, x1, z2);
      A::Mul(t2, x2, z1);
      A::Add(t3, t1, t2);
      A::Sqr(z2, t3);
      A::Mul(t3, t1, t2);
      A::Mul(x2, x, z2);
      A::Add(x2, x2, t3);
      // (x1 : z1) := 2 (x1 : z1)
      A::Sqr(t1, x1);
      A::Sqr(t2, z1);
      A::Mul(z1, t1, t2);
      A::Mul(t3, sqrtB, t2);
      A::Add(t3, t3, t1);
      A::Sqr(x1, t3);
    }
    const std::uint64_t mask = 0 - swapped;
    CondSwap(x1, x2, mask);
    CondSwap(z1, z2, mask);
    out[0] = Out(x1);
    out[1] = Out(z1);
    out[2] = Out(x2);
    out[3] = Out(z2);
  }

  static const Gf2mOps& Table() {
    static const Gf2mOps ops{F::kBits, &Mul, &Sqr, &Inv, &Sqrt, &Trace, &Solve, &Ladder};
    return ops;
  }
};

template <class B>
const Gf2mOps& TableFor(Gf2mFieldId id) {
  switch (id) {
    case Gf2mFieldId::k167:
      return OpsFor<Field167, B>::Table();
    case Gf2mFieldId::k211:
      return OpsFor<Field211, B>::Table();
    case Gf2mFieldId::k168:
      break;
  }
  return OpsFor<Field168, B>::Table();
}

// The tables of each backend (Gf2mPortable.cpp, Gf2mPclmul.cpp).
const Gf2mOps& PortableOps(Gf2mFieldId id);
const Gf2mOps& PclmulOps(Gf2mFieldId id);

}  // namespace kx::gf2m
