// Complete bodies of the real instructions (opcode table in RealArithmetic.h), written over
// any stack type M that offers the machine's primitives:
//
//   std::uint16_t PopI();  std::uint32_t PopL();  std::uint64_t PopQ();   Integer, Long, LongLong
//   void PushI(std::uint16_t);  void PushL(std::uint32_t);  void PushQ(std::uint64_t);
//   [[noreturn]] void RaisePCodeError(std::uint8_t code);
//   void ReportOverflow();  // raises pcOverflow while overflow checking is on
//
// A handler is one line: `ExecAddS(machine)`. Each body pops with the pcInvalidReal check
// (top operand first), computes, and pushes and raises in the order the instruction defines.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>

#include "base/Codes.h"
#include "machine/RealArithmetic.h"

namespace kx::real {

// Pops a real operand, refusing infinities and NaNs with pcInvalidReal.
template <class M>
float PopSingle(M& m) {
  const auto bits = m.PopL();
  if (IsInvalidSingle(bits)) m.RaisePCodeError(pcInvalidReal);
  return SingleFromBits(bits);
}
template <class M>
double PopDouble(M& m) {
  const auto bits = m.PopQ();
  if (IsInvalidDouble(bits)) m.RaisePCodeError(pcInvalidReal);
  return DoubleFromBits(bits);
}

// Pushes a real result (the -0 rule applies).
template <class M>
void PushSingle(M& m, float v) {
  m.PushL(SingleBits(v));
}
template <class M>
void PushDouble(M& m, double v) {
  m.PushQ(DoubleBits(v));
}

namespace detail {

template <class M>
void Push(M& m, std::uint32_t singleBits) {
  m.PushL(singleBits);
}
template <class M>
void Push(M& m, std::uint64_t doubleBits) {
  m.PushQ(doubleBits);
}
template <class M>
void Push(M& m, std::int16_t v) {
  m.PushI(static_cast<std::uint16_t>(v));
}
template <class M>
void Push(M& m, std::int32_t v) {
  m.PushL(static_cast<std::uint32_t>(v));
}
template <class M>
void Push(M& m, std::int64_t v) {
  m.PushQ(static_cast<std::uint64_t>(v));
}

template <class M>
void Report(M& m, std::uint16_t error) {
  if (error == pcOverflow) {
    m.ReportOverflow();
  } else {
    m.RaisePCodeError(static_cast<std::uint8_t>(error));
  }
}

}  // namespace detail

// Pushes the result of an instruction that cannot fail.
template <class M, std::integral T>
void Deliver(M& m, T value) {
  detail::Push(m, value);
}

// Carries out a RealResult: raise before the push, push, or push then raise.
template <class M, typename T>
void Deliver(M& m, const RealResult<T>& r) {
  if (r.error != 0 && !r.pushFirst) {
    detail::Report(m, r.error);
    if (r.error != pcOverflow) return;  // only reached if the raise returned
  }
  detail::Push(m, r.value);
  if (r.error != 0 && r.pushFirst) detail::Report(m, r.error);
}

namespace detail {

// x deeper, y on top: y is popped (and checked) first.
template <class M, typename R>
void BinaryS(M& m, R (*op)(float, float)) {
  const float y = PopSingle(m);
  const float x = PopSingle(m);
  Deliver(m, op(x, y));
}
template <class M, typename R>
void BinaryD(M& m, R (*op)(double, double)) {
  const double y = PopDouble(m);
  const double x = PopDouble(m);
  Deliver(m, op(x, y));
}

}  // namespace detail

// clang-format off
// F x, F y -> I r, I 0;  D x, D y -> I r, I 0
template <class M> void ExecCmpS(M& m) { detail::BinaryS(m, CmpS); m.PushI(0); }
template <class M> void ExecCmpD(M& m) { detail::BinaryD(m, CmpD); m.PushI(0); }

// F x, F y -> F;  D x, D y -> D
template <class M> void ExecAddS(M& m) { detail::BinaryS(m, AddS); }
template <class M> void ExecSubS(M& m) { detail::BinaryS(m, SubS); }
template <class M> void ExecMulS(M& m) { detail::BinaryS(m, MulS); }
template <class M> void ExecDivS(M& m) { detail::BinaryS(m, DivS); }
template <class M> void ExecAddD(M& m) { detail::BinaryD(m, AddD); }
template <class M> void ExecSubD(M& m) { detail::BinaryD(m, SubD); }
template <class M> void ExecMulD(M& m) { detail::BinaryD(m, MulD); }
template <class M> void ExecDivD(M& m) { detail::BinaryD(m, DivD); }

// F v -> F;  D v -> D
template <class M> void ExecNegS(M& m) { Deliver(m, NegS(PopSingle(m))); }
template <class M> void ExecAbsS(M& m) { Deliver(m, AbsS(PopSingle(m))); }
template <class M> void ExecSqrS(M& m) { Deliver(m, SqrS(PopSingle(m))); }
template <class M> void ExecNegD(M& m) { Deliver(m, NegD(PopDouble(m))); }
template <class M> void ExecAbsD(M& m) { Deliver(m, AbsD(PopDouble(m))); }
template <class M> void ExecSqrD(M& m) { Deliver(m, SqrD(PopDouble(m))); }

// I/L/Q v -> F/D
template <class M> void ExecI2S(M& m) { Deliver(m, I2S(static_cast<std::int16_t>(m.PopI()))); }
template <class M> void ExecL2S(M& m) { Deliver(m, L2S(static_cast<std::int32_t>(m.PopL()))); }
template <class M> void ExecQ2S(M& m) { Deliver(m, Q2S(static_cast<std::int64_t>(m.PopQ()))); }
template <class M> void ExecI2D(M& m) { Deliver(m, I2D(static_cast<std::int16_t>(m.PopI()))); }
template <class M> void ExecL2D(M& m) { Deliver(m, L2D(static_cast<std::int32_t>(m.PopL()))); }
template <class M> void ExecQ2D(M& m) { Deliver(m, Q2D(static_cast<std::int64_t>(m.PopQ()))); }

// F v -> D;  D v -> F
template <class M> void ExecS2D(M& m) { Deliver(m, S2D(PopSingle(m))); }
template <class M> void ExecD2S(M& m) { Deliver(m, D2S(PopDouble(m))); }

// F/D v -> I/L/Q
template <class M> void ExecS2I(M& m) { Deliver(m, S2I(PopSingle(m))); }
template <class M> void ExecS2L(M& m) { Deliver(m, S2L(PopSingle(m))); }
template <class M> void ExecS2Q(M& m) { Deliver(m, S2Q(PopSingle(m))); }
template <class M> void ExecD2I(M& m) { Deliver(m, D2I(PopDouble(m))); }
template <class M> void ExecD2L(M& m) { Deliver(m, D2L(PopDouble(m))); }
template <class M> void ExecD2Q(M& m) { Deliver(m, D2Q(PopDouble(m))); }
// clang-format on

}  // namespace kx::real
