// Complete bodies of the real instructions (opcode table in RealArithmetic.h), written over
// any stack type M that offers the machine's primitives:
//
//   std::int16_t PopInteger();   std::int32_t PopLong();   std::int64_t PopLongLong();
//   void PushInteger(std::int16_t);  void PushLong(std::int32_t);  void PushLongLong(std::int64_t);
//   [[noreturn]] void RaisePCodeError(std::uint16_t code);
//   void ReportOverflow();       // raises pcOverflow while overflow checking is on
//
// A handler is one line: `ExecAddS(machine)`. Each body pops with the pcInvalidReal check
// (top operand first), computes, and pushes and raises in the order the instruction defines.
#pragma once

#include <bit>
#include <cstdint>

#include "machine/RealArithmetic.h"
#include "protocol/Codes.h"

namespace kx::real {

// Pops a real operand, refusing infinities and NaNs with pcInvalidReal.
template <class M>
float PopSingle(M& m) {
  const auto bits = static_cast<std::uint32_t>(m.PopLong());
  if (IsInvalidSingle(bits)) m.RaisePCodeError(pcInvalidReal);
  return SingleFromBits(bits);
}
template <class M>
double PopDouble(M& m) {
  const auto bits = static_cast<std::uint64_t>(m.PopLongLong());
  if (IsInvalidDouble(bits)) m.RaisePCodeError(pcInvalidReal);
  return DoubleFromBits(bits);
}

// Pushes a real result (the -0 rule applies).
template <class M>
void PushSingle(M& m, float v) {
  m.PushLong(static_cast<std::int32_t>(SingleBits(v)));
}
template <class M>
void PushDouble(M& m, double v) {
  m.PushLongLong(static_cast<std::int64_t>(DoubleBits(v)));
}

namespace detail {

template <class M>
void Push(M& m, std::uint32_t singleBits) {
  m.PushLong(static_cast<std::int32_t>(singleBits));
}
template <class M>
void Push(M& m, std::uint64_t doubleBits) {
  m.PushLongLong(static_cast<std::int64_t>(doubleBits));
}
template <class M>
void Push(M& m, std::int16_t v) {
  m.PushInteger(v);
}
template <class M>
void Push(M& m, std::int32_t v) {
  m.PushLong(v);
}
template <class M>
void Push(M& m, std::int64_t v) {
  m.PushLongLong(v);
}

template <class M>
void Report(M& m, std::uint16_t error) {
  if (error == pcOverflow) {
    m.ReportOverflow();
  } else {
    m.RaisePCodeError(error);
  }
}

}  // namespace detail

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

// clang-format off
// F x, F y -> I r, I 0
template <class M> void ExecCmpS(M& m) { float y = PopSingle(m); float x = PopSingle(m); m.PushInteger(CmpS(x, y)); m.PushInteger(0); }
// D x, D y -> I r, I 0
template <class M> void ExecCmpD(M& m) { double y = PopDouble(m); double x = PopDouble(m); m.PushInteger(CmpD(x, y)); m.PushInteger(0); }

// F x, F y -> F
template <class M> void ExecAddS(M& m) { float y = PopSingle(m); float x = PopSingle(m); Deliver(m, AddS(x, y)); }
template <class M> void ExecSubS(M& m) { float y = PopSingle(m); float x = PopSingle(m); Deliver(m, SubS(x, y)); }
template <class M> void ExecMulS(M& m) { float y = PopSingle(m); float x = PopSingle(m); Deliver(m, MulS(x, y)); }
template <class M> void ExecDivS(M& m) { float y = PopSingle(m); float x = PopSingle(m); Deliver(m, DivS(x, y)); }
// F v -> F
template <class M> void ExecNegS(M& m) { Deliver(m, NegS(PopSingle(m))); }
template <class M> void ExecAbsS(M& m) { Deliver(m, AbsS(PopSingle(m))); }
template <class M> void ExecSqrS(M& m) { Deliver(m, SqrS(PopSingle(m))); }

// D x, D y -> D
template <class M> void ExecAddD(M& m) { double y = PopDouble(m); double x = PopDouble(m); Deliver(m, AddD(x, y)); }
template <class M> void ExecSubD(M& m) { double y = PopDouble(m); double x = PopDouble(m); Deliver(m, SubD(x, y)); }
template <class M> void ExecMulD(M& m) { double y = PopDouble(m); double x = PopDouble(m); Deliver(m, MulD(x, y)); }
template <class M> void ExecDivD(M& m) { double y = PopDouble(m); double x = PopDouble(m); Deliver(m, DivD(x, y)); }
// D v -> D
template <class M> void ExecNegD(M& m) { Deliver(m, NegD(PopDouble(m))); }
template <class M> void ExecAbsD(M& m) { Deliver(m, AbsD(PopDouble(m))); }
template <class M> void ExecSqrD(M& m) { Deliver(m, SqrD(PopDouble(m))); }

// Integer to real: I/L/Q v -> F/D
template <class M> void ExecI2S(M& m) { detail::Push(m, I2S(m.PopInteger())); }
template <class M> void ExecL2S(M& m) { detail::Push(m, L2S(m.PopLong())); }
template <class M> void ExecQ2S(M& m) { detail::Push(m, Q2S(m.PopLongLong())); }
template <class M> void ExecI2D(M& m) { detail::Push(m, I2D(m.PopInteger())); }
template <class M> void ExecL2D(M& m) { detail::Push(m, L2D(m.PopLong())); }
template <class M> void ExecQ2D(M& m) { detail::Push(m, Q2D(m.PopLongLong())); }

// Real to real: F v -> D, D v -> F
template <class M> void ExecS2D(M& m) { detail::Push(m, S2D(PopSingle(m))); }
template <class M> void ExecD2S(M& m) { Deliver(m, D2S(PopDouble(m))); }

// Real to integer: F/D v -> I/L/Q
template <class M> void ExecS2I(M& m) { Deliver(m, S2I(PopSingle(m))); }
template <class M> void ExecS2L(M& m) { Deliver(m, S2L(PopSingle(m))); }
template <class M> void ExecS2Q(M& m) { Deliver(m, S2Q(PopSingle(m))); }
template <class M> void ExecD2I(M& m) { Deliver(m, D2I(PopDouble(m))); }
template <class M> void ExecD2L(M& m) { Deliver(m, D2L(PopDouble(m))); }
template <class M> void ExecD2Q(M& m) { Deliver(m, D2Q(PopDouble(m))); }
// clang-format on

}  // namespace kx::real
