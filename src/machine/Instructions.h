// Instruction handlers. Each handler is a template on its opcode number so that a family of
// opcodes shares one body (the short frame forms, the conditional jumps, the .R/.G pairs).
// The interpreter has already checked that the whole fixed part of the instruction lies in
// memory, set nextPc to the following instruction and operandAddress to the first operand
// byte. Included only by the interpreter.
#pragma once

#include <cstring>
#include <limits>
#include <type_traits>

#include "machine/ArrayInstructions.h"
#include "machine/Machine.h"
#include "machine/RandomGenerator.h"
#include "machine/RealInstructions.h"
#include "machine/StringInstructions.h"
#include "protocol/Exceptions.h"

namespace kx::ops {

using M = TerminalMachine;

// Stops the run: the opcode's handler belongs to a part of the runtime not built yet. This is
// an internal fatal error, never a P-code error a program could catch.
[[noreturn]] void NotBuilt(M& m, int op);
// Opcodes without a handler (0x145..0x17F and the escape byte as a one-byte opcode).
[[noreturn]] void InvalidOpcode(M& m, int op);
// SYSCALL fan-out (machine/SysCall.cpp).
void SysCall(M& m);

#define KX_NOT_BUILT(Handler)      \
  template <int kOp>               \
  inline void Op_##Handler(M& m) { \
    NotBuilt(m, kOp);              \
  }

// ---- Width helpers shared by Integer, Long and LongLong ------------------------------------
template <typename T>
struct Width;
template <>
struct Width<std::int16_t> {
  static std::int16_t Pop(M& m) { return static_cast<std::int16_t>(m.PopI()); }
  static void Push(M& m, std::int16_t v) { m.PushI(static_cast<std::uint16_t>(v)); }
};
template <>
struct Width<std::int32_t> {
  static std::int32_t Pop(M& m) { return static_cast<std::int32_t>(m.PopL()); }
  static void Push(M& m, std::int32_t v) { m.PushL(static_cast<std::uint32_t>(v)); }
};
template <>
struct Width<std::int64_t> {
  static std::int64_t Pop(M& m) { return static_cast<std::int64_t>(m.PopQ()); }
  static void Push(M& m, std::int64_t v) { m.PushQ(static_cast<std::uint64_t>(v)); }
};
template <typename T>
inline T Pop(M& m) {
  return Width<T>::Pop(m);
}
template <typename T>
inline void Push(M& m, T v) {
  Width<T>::Push(m, v);
}
// Pushes the truncated result first, then reports overflow: if the program's error handler
// takes over, the result is on the stack.
template <typename T>
inline void PushChecked(M& m, T v, bool overflow) {
  Push<T>(m, v);
  if (overflow) [[unlikely]]
    m.ReportOverflow();
}

// ---- Stack, constants and miscellaneous -----------------------------------------------------

template <int kOp>
inline void Op_Nop(M&) {}

// SP += d; d > 0 reserves d zero bytes, d < 0 discards.
template <int kOp>
inline void Op_AdjSp(M& m) {
  const auto d = static_cast<std::int16_t>(m.OperandWord());
  m.CheckStack(d);
  if (d > 0) std::memset(m.Memory() + m.sp, 0, static_cast<std::size_t>(d));
  m.sp = static_cast<std::uint32_t>(static_cast<std::int64_t>(m.sp) + d);
}

// x -> x x  (the n bytes below SP)
template <int kOp>
inline void Op_DupN(M& m) {
  const std::uint32_t n = m.OperandWord();
  if (n > m.sp) m.RaisePCodeError(pcStackUnderflow);
  m.CheckStack(n);
  std::memmove(m.Memory() + m.sp, m.Memory() + m.sp - n, n);
  m.sp += n;
}

// -> B / I / I / I / L
template <int kOp>
inline void Op_PushB(M& m) {
  m.PushB(m.OperandByte());
}
template <int kOp>
inline void Op_PushIS(M& m) {
  m.PushI(static_cast<std::uint16_t>(static_cast<std::int8_t>(m.OperandByte())));
}
template <int kOp>
inline void Op_PushIU(M& m) {
  m.PushI(m.OperandByte());
}
template <int kOp>
inline void Op_PushI(M& m) {
  m.PushI(m.OperandWord());
}
template <int kOp>
inline void Op_PushL(M& m) {
  m.PushL(m.OperandLong());
}

// P-code error b
template <int kOp>
inline void Op_Error(M& m) {
  m.RaisePCodeError(m.OperandByte());
}

template <int kOp>
inline void Op_SysCall(M& m) {
  SysCall(m);
}

// -> L  four random bytes, the first drawn least significant
template <int kOp>
inline void Op_Rnd(M& m) {
  m.PushL(RandomGenerator::Instance().Rnd());
}

// ---- Loads -----------------------------------------------------------------------------------
// -> B / I / L / Q at the absolute address a
template <int kOp>
inline void Op_LdB(M& m) {
  m.PushFrom(m.OperandLong(), 1);
}
template <int kOp>
inline void Op_LdI(M& m) {
  m.PushFrom(m.OperandLong(), 2);
}
template <int kOp>
inline void Op_LdL(M& m) {
  m.PushFrom(m.OperandLong(), 4);
}
template <int kOp>
inline void Op_LdQ(M& m) {
  m.PushFrom(m.OperandLong(), 8);
}
// -> S  (0xFFFF, a): the dynamic string variable at a
template <int kOp>
inline void Op_LdS(M& m) {
  const std::uint32_t a = m.OperandLong();
  m.PushI(0xFFFF);
  m.PushL(a);
}
// -> B / I / L / Q at FP + d
template <int kOp>
inline void Op_LdBF(M& m) {
  m.PushFrom(m.LocalAddress(), 1);
}
template <int kOp>
inline void Op_LdIF(M& m) {
  m.PushFrom(m.LocalAddress(), 2);
}
template <int kOp>
inline void Op_LdLF(M& m) {
  m.PushFrom(m.LocalAddress(), 4);
}
template <int kOp>
inline void Op_LdQF(M& m) {
  m.PushFrom(m.LocalAddress(), 8);
}
// -> S  (0xFFFF, FP + d)
template <int kOp>
inline void Op_LdSF(M& m) {
  const auto a = static_cast<std::uint32_t>(m.LocalAddress());
  m.PushI(0xFFFF);
  m.PushL(a);
}
// -> S  the 6 bytes at FP + d
template <int kOp>
inline void Op_LdRF(M& m) {
  m.PushFrom(m.LocalAddress(), 6);
}
// -> L  FP + d
template <int kOp>
inline void Op_LeaF(M& m) {
  m.PushL(static_cast<std::uint32_t>(m.LocalAddress()));
}
// -> L  SP - n, SP taken before the push
template <int kOp>
inline void Op_LeaS(M& m) {
  m.PushL(m.sp - m.OperandWord());
}
// L a -> B / I / L / Q at a
template <int kOp>
inline void Op_LdBX(M& m) {
  m.PushFrom(m.PopL(), 1);
}
template <int kOp>
inline void Op_LdIX(M& m) {
  m.PushFrom(m.PopL(), 2);
}
template <int kOp>
inline void Op_LdLX(M& m) {
  m.PushFrom(m.PopL(), 4);
}
template <int kOp>
inline void Op_LdQX(M& m) {
  m.PushFrom(m.PopL(), 8);
}

// ---- Stores ----------------------------------------------------------------------------------
// B / I / L / Q ->  to a, FP + d, or the popped address
template <int kOp>
inline void Op_StB(M& m) {
  m.PopTo(m.OperandLong(), 1);
}
template <int kOp>
inline void Op_StI(M& m) {
  m.PopTo(m.OperandLong(), 2);
}
template <int kOp>
inline void Op_StL(M& m) {
  m.PopTo(m.OperandLong(), 4);
}
template <int kOp>
inline void Op_StQ(M& m) {
  m.PopTo(m.OperandLong(), 8);
}
template <int kOp>
inline void Op_StBF(M& m) {
  m.PopTo(m.LocalAddress(), 1);
}
template <int kOp>
inline void Op_StIF(M& m) {
  m.PopTo(m.LocalAddress(), 2);
}
template <int kOp>
inline void Op_StLF(M& m) {
  m.PopTo(m.LocalAddress(), 4);
}
template <int kOp>
inline void Op_StQF(M& m) {
  m.PopTo(m.LocalAddress(), 8);
}
template <int kOp>
inline void Op_StBX(M& m) {
  m.PopTo(m.PopL(), 1);
}
template <int kOp>
inline void Op_StIX(M& m) {
  m.PopTo(m.PopL(), 2);
}
template <int kOp>
inline void Op_StLX(M& m) {
  m.PopTo(m.PopL(), 4);
}
template <int kOp>
inline void Op_StQX(M& m) {
  m.PopTo(m.PopL(), 8);
}

// ---- Short frame forms: the opcode fixes FP + offset -------------------------------------------
template <int kOp>
inline void Op_LdIFS(M& m) {
  m.PushFrom(m.FrameAddress(FrameShortOffset(kOp)), 2);
}
template <int kOp>
inline void Op_LdLFS(M& m) {
  m.PushFrom(m.FrameAddress(FrameShortOffset(kOp)), 4);
}
template <int kOp>
inline void Op_LdQFS(M& m) {
  m.PushFrom(m.FrameAddress(FrameShortOffset(kOp)), 8);
}
template <int kOp>
inline void Op_StIFS(M& m) {
  m.PopTo(m.FrameAddress(FrameShortOffset(kOp)), 2);
}
template <int kOp>
inline void Op_StLFS(M& m) {
  m.PopTo(m.FrameAddress(FrameShortOffset(kOp)), 4);
}
template <int kOp>
inline void Op_StQFS(M& m) {
  m.PopTo(m.FrameAddress(FrameShortOffset(kOp)), 8);
}

// ---- Inline constants --------------------------------------------------------------------------
// copy the k bytes that follow to a / FP + d
template <int kOp>
inline void Op_CpyR(M& m) {
  const std::uint32_t k = m.OperandByte(4);
  std::memmove(m.StoreSpan(m.OperandLong(), k), m.Memory() + m.operandAddress + 5, k);
}
template <int kOp>
inline void Op_CpyF(M& m) {
  const std::uint32_t k = m.OperandByte(2);
  std::memmove(m.StoreSpan(m.LocalAddress(), k), m.Memory() + m.operandAddress + 3, k);
}

// ---- Control flow ------------------------------------------------------------------------------
// next PC := PC + 2 + e; the short jumps are 2 bytes long, so next PC already is PC + 2.
inline void JumpShort(M& m) {
  m.nextPc += static_cast<std::uint32_t>(static_cast<std::int8_t>(m.OperandByte()));
}
template <int kOp>
inline void Op_Jmp(M& m) {
  JumpShort(m);
}
template <int kOp>
inline void Op_JmpA(M& m) {
  m.nextPc = m.OperandLong();
}
// I c ->  jump if c = 0 / c != 0
template <int kOp>
inline void Op_Jz(M& m) {
  if (m.PopI() == 0) JumpShort(m);
}
template <int kOp>
inline void Op_Jnz(M& m) {
  if (m.PopI() != 0) JumpShort(m);
}
// I x, I y ->  jump if x op y, signed
template <int kOp>
inline void Op_JCmp(M& m) {
  const auto y = Pop<std::int16_t>(m);
  const auto x = Pop<std::int16_t>(m);
  bool jump;
  if constexpr (kOp == 0x4D)
    jump = x == y;
  else if constexpr (kOp == 0x4E)
    jump = x != y;
  else if constexpr (kOp == 0x4F)
    jump = x <= y;
  else if constexpr (kOp == 0x50)
    jump = x > y;
  else if constexpr (kOp == 0x51)
    jump = x >= y;
  else
    jump = x < y;
  if (jump) JumpShort(m);
}
// I x, I y, I s ->  s < 0: jump if x >= y; otherwise jump if x <= y
template <int kOp>
inline void Op_JFor(M& m) {
  const auto s = Pop<std::int16_t>(m);
  const auto y = Pop<std::int16_t>(m);
  const auto x = Pop<std::int16_t>(m);
  if (s < 0 ? x >= y : x <= y) JumpShort(m);
}
// -> L  return address; next PC := a
template <int kOp>
inline void Op_Call(M& m) {
  m.PushL(m.nextPc);
  m.nextPc = m.OperandLong();
}
// -> L FP, L frame end, n zero bytes; FP := start of the locals
template <int kOp>
inline void Op_Enter(M& m) {
  const std::uint32_t n = m.OperandWord();
  m.PushL(m.fp);
  m.PushL(m.sp + 4 + n);
  m.fp = m.sp;
  m.CheckStack(n);
  std::memset(m.Memory() + m.sp, 0, n);
  m.sp += n;
}
// End of the program: host files closed, reader released.
[[noreturn]] inline void EndProgram(M& m) {
  m.CloseFilesAndReleaseReader();
  throw ExecutionException(esProgramExit);
}
// frame ->  SP := FP - 4; FP := caller's FP (0 ends the program); next PC := return address
template <int kOp>
inline void Op_Ret(M& m) {
  m.CheckStack(static_cast<std::int64_t>(m.fp) - 4 - m.sp);
  m.sp = m.fp - 4;
  m.fp = m.PopL();
  if (m.fp == 0) EndProgram(m);
  m.nextPc = m.PopL();
}
// L ->  next PC; nothing above the locals is pcReturnWithoutGoSub
template <int kOp>
inline void Op_RetSub(M& m) {
  if (m.sp == m.Read32(m.FrameAddress(-4))) m.RaisePCodeError(pcReturnWithoutGoSub);
  m.nextPc = m.PopL();
}
template <int kOp>
inline void Op_End(M& m) {
  EndProgram(m);
}

// Jump tables. Layout after the opcode bytes: m (2 bytes), then for SWITCH the base (2 or 4
// bytes) and m 4-byte targets, for CASE m sorted entries of key (2 or 4 bytes) and target.
// The whole table is part of the instruction: one that runs past the end of memory is
// P-code error 23 before the selector is popped, whichever entry the selector would pick.
template <typename Key>
inline void Switch(M& m) {
  const std::uint32_t count = m.OperandWord();
  const std::uint32_t table = m.operandAddress + 2 + sizeof(Key);
  m.Span(table, 4ull * count);
  const Key base = static_cast<Key>(sizeof(Key) == 2 ? m.OperandWord(2) : m.OperandLong(2));
  const Key x = Pop<Key>(m);
  const auto i = static_cast<Key>(static_cast<std::make_unsigned_t<Key>>(x) -
                                  static_cast<std::make_unsigned_t<Key>>(base));
  if (i >= 0 && static_cast<std::uint32_t>(i) < count) {
    m.nextPc = m.Read32(std::uint64_t{table} + 4u * static_cast<std::uint32_t>(i));
  } else {
    m.nextPc = table + 4 * count;
  }
}
template <typename Key>
inline void Case(M& m) {
  constexpr std::uint32_t kEntry = sizeof(Key) + 4;
  const std::uint32_t count = m.OperandWord();
  const std::uint64_t table = m.operandAddress + 2;
  m.Span(table, std::uint64_t{kEntry} * count);
  const Key x = Pop<Key>(m);
  std::int64_t low = 0;
  std::int64_t high = static_cast<std::int64_t>(count) - 1;
  while (low <= high) {
    const std::int64_t mid = (low + high) / 2;
    const std::uint64_t entry = table + kEntry * static_cast<std::uint64_t>(mid);
    const Key key = static_cast<Key>(sizeof(Key) == 2 ? m.Read16(entry) : m.Read32(entry));
    if (x < key) {
      high = mid - 1;
    } else if (x > key) {
      low = mid + 1;
    } else {
      m.nextPc = m.Read32(entry + sizeof(Key));
      return;
    }
  }
  m.nextPc = static_cast<std::uint32_t>(table + kEntry * count);
}
// I x / L x ->  indexed or sorted jump table
template <int kOp>
inline void Op_SwitchI(M& m) {
  Switch<std::int16_t>(m);
}
template <int kOp>
inline void Op_SwitchL(M& m) {
  Switch<std::int32_t>(m);
}
template <int kOp>
inline void Op_CaseI(M& m) {
  Case<std::int16_t>(m);
}
template <int kOp>
inline void Op_CaseL(M& m) {
  Case<std::int32_t>(m);
}

// ---- Integer, Long and LongLong arithmetic ----------------------------------------------------
// Results are built with wrapping builtins: no signed overflow in C++, the truncated value is
// what the machine pushes.
template <typename T>
inline void Add(M& m) {
  const T y = Pop<T>(m), x = Pop<T>(m);
  T r;
  const bool o = __builtin_add_overflow(x, y, &r);
  PushChecked<T>(m, r, o);
}
template <typename T>
inline void Sub(M& m) {
  const T y = Pop<T>(m), x = Pop<T>(m);
  T r;
  const bool o = __builtin_sub_overflow(x, y, &r);
  PushChecked<T>(m, r, o);
}
template <typename T>
inline void Mul(M& m) {
  const T y = Pop<T>(m), x = Pop<T>(m);
  T r;
  const bool o = __builtin_mul_overflow(x, y, &r);
  PushChecked<T>(m, r, o);
}
// Quotient toward zero; the most negative value divided by -1 wraps to itself without a
// report (all three widths), and its remainder is 0.
template <typename T>
inline void DivMod(M& m, bool remainder) {
  const T y = Pop<T>(m), x = Pop<T>(m);
  if (y == 0) m.RaisePCodeError(pcDivideByZero);
  if (y == -1) {
    Push<T>(m, remainder ? T{0} : static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(x)));
    return;
  }
  Push<T>(m, remainder ? static_cast<T>(x % y) : static_cast<T>(x / y));
}
template <typename T, typename Op>
inline void Bitwise(M& m, Op op) {
  const T y = Pop<T>(m), x = Pop<T>(m);
  Push<T>(m, static_cast<T>(op(x, y)));
}
template <typename T>
inline void Neg(M& m) {
  const T v = Pop<T>(m);
  PushChecked<T>(m, static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(v)),
                 v == std::numeric_limits<T>::min());
}
template <typename T>
inline void Abs(M& m) {
  const T v = Pop<T>(m);
  PushChecked<T>(m, v < 0 ? static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(v)) : v,
                 v == std::numeric_limits<T>::min());
}
template <typename T>
inline void Inc(M& m) {
  const T v = Pop<T>(m);
  PushChecked<T>(m, static_cast<T>(static_cast<std::make_unsigned_t<T>>(v) + 1u),
                 v == std::numeric_limits<T>::max());
}
template <typename T>
inline void Not(M& m) {
  Push<T>(m, static_cast<T>(~Pop<T>(m)));
}
// x, y -> I r, I 0  with r = 1, 0 or -1 as x >, =, < y
template <typename T>
inline void Compare(M& m) {
  const T y = Pop<T>(m), x = Pop<T>(m);
  m.PushI(static_cast<std::uint16_t>(x > y ? 1 : (x < y ? -1 : 0)));
  m.PushI(0);
}
// Narrowing: the low bits, overflow unless lo <= v <= hi.
template <typename From, typename To>
inline void Narrow(M& m, std::int64_t lo, std::int64_t hi) {
  const From v = Pop<From>(m);
  PushChecked<To>(m, static_cast<To>(v), v < lo || v > hi);
}
template <typename From, typename To>
inline void Widen(M& m) {
  Push<To>(m, static_cast<To>(Pop<From>(m)));
}

using I16 = std::int16_t;
using I32 = std::int32_t;
using I64 = std::int64_t;

// clang-format off
template <int kOp> inline void Op_AddI(M& m) { Add<I16>(m); }   // I x, I y -> I
template <int kOp> inline void Op_AddL(M& m) { Add<I32>(m); }   // L x, L y -> L
template <int kOp> inline void Op_AddQ(M& m) { Add<I64>(m); }   // Q x, Q y -> Q
template <int kOp> inline void Op_SubI(M& m) { Sub<I16>(m); }
template <int kOp> inline void Op_SubL(M& m) { Sub<I32>(m); }
template <int kOp> inline void Op_SubQ(M& m) { Sub<I64>(m); }
template <int kOp> inline void Op_MulI(M& m) { Mul<I16>(m); }
template <int kOp> inline void Op_MulL(M& m) { Mul<I32>(m); }
template <int kOp> inline void Op_MulQ(M& m) { Mul<I64>(m); }
template <int kOp> inline void Op_DivI(M& m) { DivMod<I16>(m, false); }
template <int kOp> inline void Op_DivL(M& m) { DivMod<I32>(m, false); }
template <int kOp> inline void Op_DivQ(M& m) { DivMod<I64>(m, false); }
template <int kOp> inline void Op_ModI(M& m) { DivMod<I16>(m, true); }
template <int kOp> inline void Op_ModL(M& m) { DivMod<I32>(m, true); }
template <int kOp> inline void Op_ModQ(M& m) { DivMod<I64>(m, true); }
template <int kOp> inline void Op_AndI(M& m) { Bitwise<I16>(m, [](I16 x, I16 y) { return x & y; }); }
template <int kOp> inline void Op_AndL(M& m) { Bitwise<I32>(m, [](I32 x, I32 y) { return x & y; }); }
template <int kOp> inline void Op_AndQ(M& m) { Bitwise<I64>(m, [](I64 x, I64 y) { return x & y; }); }
template <int kOp> inline void Op_OrI(M& m) { Bitwise<I16>(m, [](I16 x, I16 y) { return x | y; }); }
template <int kOp> inline void Op_OrL(M& m) { Bitwise<I32>(m, [](I32 x, I32 y) { return x | y; }); }
template <int kOp> inline void Op_OrQ(M& m) { Bitwise<I64>(m, [](I64 x, I64 y) { return x | y; }); }
template <int kOp> inline void Op_XorI(M& m) { Bitwise<I16>(m, [](I16 x, I16 y) { return x ^ y; }); }
template <int kOp> inline void Op_XorL(M& m) { Bitwise<I32>(m, [](I32 x, I32 y) { return x ^ y; }); }
template <int kOp> inline void Op_XorQ(M& m) { Bitwise<I64>(m, [](I64 x, I64 y) { return x ^ y; }); }
template <int kOp> inline void Op_NegI(M& m) { Neg<I16>(m); }   // v -> -v
template <int kOp> inline void Op_NegL(M& m) { Neg<I32>(m); }
template <int kOp> inline void Op_NegQ(M& m) { Neg<I64>(m); }
template <int kOp> inline void Op_AbsI(M& m) { Abs<I16>(m); }   // v -> |v|
template <int kOp> inline void Op_AbsL(M& m) { Abs<I32>(m); }
template <int kOp> inline void Op_AbsQ(M& m) { Abs<I64>(m); }
template <int kOp> inline void Op_IncI(M& m) { Inc<I16>(m); }   // v -> v + 1
template <int kOp> inline void Op_IncL(M& m) { Inc<I32>(m); }
template <int kOp> inline void Op_IncQ(M& m) { Inc<I64>(m); }
template <int kOp> inline void Op_NotI(M& m) { Not<I16>(m); }   // v -> ~v
template <int kOp> inline void Op_NotL(M& m) { Not<I32>(m); }
template <int kOp> inline void Op_NotQ(M& m) { Not<I64>(m); }
template <int kOp> inline void Op_CmpL(M& m) { Compare<I32>(m); }
template <int kOp> inline void Op_CmpQ(M& m) { Compare<I64>(m); }
// B -> I zero-extended; I -> B low byte, overflow unless -256..255
template <int kOp> inline void Op_B2I(M& m) { m.PushI(m.PopB()); }
template <int kOp> inline void Op_I2B(M& m) { const I16 v = Pop<I16>(m); m.PushB(static_cast<std::uint8_t>(v)); if (v < -256 || v > 255) m.ReportOverflow(); }
template <int kOp> inline void Op_I2L(M& m) { Widen<I16, I32>(m); }
template <int kOp> inline void Op_I2Q(M& m) { Widen<I16, I64>(m); }
template <int kOp> inline void Op_L2Q(M& m) { Widen<I32, I64>(m); }
template <int kOp> inline void Op_L2I(M& m) { Narrow<I32, I16>(m, INT16_MIN, INT16_MAX); }
template <int kOp> inline void Op_Q2I(M& m) { Narrow<I64, I16>(m, INT16_MIN, INT16_MAX); }
template <int kOp> inline void Op_Q2L(M& m) { Narrow<I64, I32>(m, INT32_MIN, INT32_MAX); }
// L x, I y -> L  x + y sign-extended, truncated, never reported
template <int kOp> inline void Op_AddLI(M& m) {
  const I16 y = Pop<I16>(m);
  m.PushL(m.PopL() + static_cast<std::uint32_t>(static_cast<I32>(y)));
}
// clang-format on

// ---- Handlers of later parts of the runtime
// ------------------------------------------------------
KX_NOT_BUILT(CardCmd)
// Arrays (ArrayInstructions.h) and strings (StringInstructions.h)
// Single and Double: arithmetic and conversions (bodies in RealInstructions.h)
template <int kOp>
inline void Op_CmpS(M& m) {
  real::ExecCmpS(m);
}
template <int kOp>
inline void Op_I2S(M& m) {
  real::ExecI2S(m);
}
template <int kOp>
inline void Op_S2I(M& m) {
  real::ExecS2I(m);
}
template <int kOp>
inline void Op_L2S(M& m) {
  real::ExecL2S(m);
}
template <int kOp>
inline void Op_S2L(M& m) {
  real::ExecS2L(m);
}
template <int kOp>
inline void Op_AddS(M& m) {
  real::ExecAddS(m);
}
template <int kOp>
inline void Op_SubS(M& m) {
  real::ExecSubS(m);
}
template <int kOp>
inline void Op_MulS(M& m) {
  real::ExecMulS(m);
}
template <int kOp>
inline void Op_DivS(M& m) {
  real::ExecDivS(m);
}
template <int kOp>
inline void Op_NegS(M& m) {
  real::ExecNegS(m);
}
template <int kOp>
inline void Op_AbsS(M& m) {
  real::ExecAbsS(m);
}
template <int kOp>
inline void Op_SqrS(M& m) {
  real::ExecSqrS(m);
}
template <int kOp>
inline void Op_I2D(M& m) {
  real::ExecI2D(m);
}
template <int kOp>
inline void Op_D2I(M& m) {
  real::ExecD2I(m);
}
template <int kOp>
inline void Op_Q2S(M& m) {
  real::ExecQ2S(m);
}
template <int kOp>
inline void Op_S2Q(M& m) {
  real::ExecS2Q(m);
}
template <int kOp>
inline void Op_S2D(M& m) {
  real::ExecS2D(m);
}
template <int kOp>
inline void Op_D2S(M& m) {
  real::ExecD2S(m);
}
template <int kOp>
inline void Op_CmpD(M& m) {
  real::ExecCmpD(m);
}
template <int kOp>
inline void Op_L2D(M& m) {
  real::ExecL2D(m);
}
template <int kOp>
inline void Op_D2L(M& m) {
  real::ExecD2L(m);
}
template <int kOp>
inline void Op_Q2D(M& m) {
  real::ExecQ2D(m);
}
template <int kOp>
inline void Op_D2Q(M& m) {
  real::ExecD2Q(m);
}
template <int kOp>
inline void Op_AddD(M& m) {
  real::ExecAddD(m);
}
template <int kOp>
inline void Op_SubD(M& m) {
  real::ExecSubD(m);
}
template <int kOp>
inline void Op_MulD(M& m) {
  real::ExecMulD(m);
}
template <int kOp>
inline void Op_DivD(M& m) {
  real::ExecDivD(m);
}
template <int kOp>
inline void Op_NegD(M& m) {
  real::ExecNegD(m);
}
template <int kOp>
inline void Op_AbsD(M& m) {
  real::ExecAbsD(m);
}
template <int kOp>
inline void Op_SqrD(M& m) {
  real::ExecSqrD(m);
}

template <int kOp>
inline void Op_Escape(M& m) {
  InvalidOpcode(m, kOp);
}

}  // namespace kx::ops
