// Instruction handlers. Each handler is a template on its opcode number so that a family of
// opcodes shares one body (the short frame forms, the conditional jumps, the .R/.G pairs).
// The interpreter has already checked that the whole fixed part of the instruction lies in
// memory, set nextPc to the following instruction and operandAddress to the first operand
// byte. Included only by the interpreter.
#pragma once

#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

#include "base/Exceptions.h"
#include "machine/ArrayInstructions.h"
#include "machine/LocalRegisters.h"
#include "machine/Machine.h"
#include "machine/RandomGenerator.h"
#include "machine/RealInstructions.h"
#include "machine/StringInstructions.h"

namespace kx::ops {

using M = TerminalMachine;

// Stops the run: the opcode's handler belongs to a part of the runtime not built yet. This is
// an internal fatal error, never a P-code error a program could catch.
[[noreturn]] void NotBuilt(M& m, int op);
// Opcodes without a handler (0x145..0x17F and the escape byte as a one-byte opcode).
[[noreturn]] void InvalidOpcode(M& m, int op);
// SYSCALL fan-out (machine/SysCall.cpp).
void SysCall(M& m);
// CARDCMD (machine/CardCommand.cpp).
void CardCommand(M& m);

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
  template <class S>
  [[gnu::always_inline]] static std::int16_t Pop(S& m) {
    return static_cast<std::int16_t>(m.PopI());
  }
  template <class S>
  [[gnu::always_inline]] static void Push(S& m, std::int16_t v) {
    m.PushI(static_cast<std::uint16_t>(v));
  }
};
template <>
struct Width<std::int32_t> {
  template <class S>
  [[gnu::always_inline]] static std::int32_t Pop(S& m) {
    return static_cast<std::int32_t>(m.PopL());
  }
  template <class S>
  [[gnu::always_inline]] static void Push(S& m, std::int32_t v) {
    m.PushL(static_cast<std::uint32_t>(v));
  }
};
template <>
struct Width<std::int64_t> {
  template <class S>
  [[gnu::always_inline]] static std::int64_t Pop(S& m) {
    return static_cast<std::int64_t>(m.PopQ());
  }
  template <class S>
  [[gnu::always_inline]] static void Push(S& m, std::int64_t v) {
    m.PushQ(static_cast<std::uint64_t>(v));
  }
};
template <typename T, class S>
[[gnu::always_inline]] inline T Pop(S& m) {
  return Width<T>::Pop(m);
}
template <typename T, class S>
[[gnu::always_inline]] inline void Push(S& m, T v) {
  Width<T>::Push(m, v);
}
// Pushes the truncated result first, then reports overflow: if the program's error handler
// takes over, the result is on the stack.
template <typename T, class S>
[[gnu::always_inline]] inline void PushChecked(S& m, T v, bool overflow) {
  Push<T>(m, v);
  if (overflow) [[unlikely]]
    m.ReportOverflow();
}

// ---- Stack, constants and miscellaneous -----------------------------------------------------

template <int kOp, class S>
[[gnu::always_inline]] inline void Op_Nop(S&) {}

// SP += d; d > 0 reserves d zero bytes, d < 0 discards.
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_AdjSp(S& m) {
  const auto d = static_cast<std::int16_t>(m.OperandWord());
  m.CheckStack(d);
  if (d > 0) std::memset(m.Memory() + m.sp, 0, static_cast<std::size_t>(d));
  m.sp = static_cast<std::uint32_t>(static_cast<std::int64_t>(m.sp) + d);
}

// x -> x x  (the n bytes below SP)
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_DupN(S& m) {
  const std::uint32_t n = m.OperandWord();
  if (n > m.sp) m.RaisePCodeError(pcStackUnderflow);
  m.CheckStack(n);
  std::memmove(m.Memory() + m.sp, m.Memory() + m.sp - n, n);
  m.sp += n;
}

// -> B / I / I / I / L
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_PushB(S& m) {
  m.PushB(m.OperandByte());
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_PushIS(S& m) {
  m.PushI(static_cast<std::uint16_t>(static_cast<std::int8_t>(m.OperandByte())));
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_PushIU(S& m) {
  m.PushI(m.OperandByte());
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_PushI(S& m) {
  m.PushI(m.OperandWord());
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_PushL(S& m) {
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
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_Rnd(S& m) {
  m.PushL(RandomGenerator::Instance().Rnd());
}

// ---- Loads and stores -----------------------------------------------------------------------
// The address of a load or store, by its layout: a (.R, .G), FP + d (.F), the popped address
// (.X), or the frame offset the opcode fixes (short frame forms).
template <int kOp, class S>
[[gnu::always_inline]] inline auto MemoryOperand(S& m) {
  constexpr OperandLayout kLayout = kOpcodes[kOp].layout;
  if constexpr (kLayout == OperandLayout::A)
    return m.OperandLong();
  else if constexpr (kLayout == OperandLayout::D)
    return m.LocalAddress();
  else if constexpr (kLayout == OperandLayout::Frame)
    return m.FrameAddress(FrameShortOffset(kOp));
  else
    return m.PopL();
}
// -> B / I / L / Q / the 6 bytes of a string variable, from memory
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_Load(S& m) {
  static_assert(kOpcodes[kOp].width != 0);
  m.PushFrom(MemoryOperand<kOp>(m), kOpcodes[kOp].width);
}
// B / I / L / Q ->  to memory (the .X forms pop the address first, then the value)
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_Store(S& m) {
  static_assert(kOpcodes[kOp].width != 0);
  m.PopTo(MemoryOperand<kOp>(m), kOpcodes[kOp].width);
}
// -> S  (0xFFFF, a): the dynamic string variable at a
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_LdS(S& m) {
  const std::uint32_t a = m.OperandLong();
  m.PushI(0xFFFF);
  m.PushL(a);
}
// -> S  (0xFFFF, FP + d)
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_LdSF(S& m) {
  const auto a = static_cast<std::uint32_t>(m.LocalAddress());
  m.PushI(0xFFFF);
  m.PushL(a);
}
// -> L  FP + d
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_LeaF(S& m) {
  m.PushL(static_cast<std::uint32_t>(m.LocalAddress()));
}
// -> L  SP - n, SP taken before the push
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_LeaS(S& m) {
  m.PushL(m.sp - m.OperandWord());
}

// ---- Inline constants --------------------------------------------------------------------------
// copy the k bytes that follow to a / FP + d
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_CpyR(S& m) {
  const std::uint32_t k = m.OperandByte(4);
  std::memmove(m.StoreSpan(m.OperandLong(), k), m.Memory() + m.operandAddress + 5, k);
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_CpyF(S& m) {
  const std::uint32_t k = m.OperandByte(2);
  std::memmove(m.StoreSpan(m.LocalAddress(), k), m.Memory() + m.operandAddress + 3, k);
}

// ---- Control flow ------------------------------------------------------------------------------
// next PC := PC + 2 + e; the short jumps are 2 bytes long, so next PC already is PC + 2.
template <class S>
[[gnu::always_inline]] inline void JumpShort(S& m) {
  m.nextPc += static_cast<std::uint32_t>(static_cast<std::int8_t>(m.OperandByte()));
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_Jmp(S& m) {
  JumpShort(m);
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_JmpA(S& m) {
  m.nextPc = m.OperandLong();
}
// I c ->  jump if c = 0 / c != 0
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_Jz(S& m) {
  if (m.PopI() == 0) JumpShort(m);
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_Jnz(S& m) {
  if (m.PopI() != 0) JumpShort(m);
}
// I x, I y ->  jump if x op y, signed
template <class Compare, class S>
[[gnu::always_inline]] inline void JumpIf(S& m) {
  const auto y = Pop<std::int16_t>(m);
  const auto x = Pop<std::int16_t>(m);
  if (Compare{}(x, y)) JumpShort(m);
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_JEq(S& m) {
  JumpIf<std::equal_to<>>(m);
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_JNe(S& m) {
  JumpIf<std::not_equal_to<>>(m);
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_JLe(S& m) {
  JumpIf<std::less_equal<>>(m);
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_JGt(S& m) {
  JumpIf<std::greater<>>(m);
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_JGe(S& m) {
  JumpIf<std::greater_equal<>>(m);
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_JLt(S& m) {
  JumpIf<std::less<>>(m);
}
// I x, I y, I s ->  s < 0: jump if x >= y; otherwise jump if x <= y
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_JFor(S& m) {
  const auto s = Pop<std::int16_t>(m);
  const auto y = Pop<std::int16_t>(m);
  const auto x = Pop<std::int16_t>(m);
  if (s < 0 ? x >= y : x <= y) JumpShort(m);
}
// -> L  return address; next PC := a
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_Call(S& m) {
  m.PushL(m.nextPc);
  m.nextPc = m.OperandLong();
}
// -> L FP, L frame end, n zero bytes; FP := start of the locals
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_Enter(S& m) {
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
[[noreturn, gnu::always_inline]] inline void EndProgram(LocalRegisters& r) {
  r.Store();
  EndProgram(r.Machine());
}
// frame ->  SP := FP - 4; FP := caller's FP (0 ends the program); next PC := return address
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_Ret(S& m) {
  m.CheckStack(static_cast<std::int64_t>(m.fp) - 4 - m.sp);
  m.sp = m.fp - 4;
  m.fp = m.PopL();
  if (m.fp == 0) EndProgram(m);
  m.nextPc = m.PopL();
}
// L ->  next PC; nothing above the locals is pcReturnWithoutGoSub
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_RetSub(S& m) {
  if (m.sp == m.Read32(m.FrameAddress(-4))) m.RaisePCodeError(pcReturnWithoutGoSub);
  m.nextPc = m.PopL();
}
template <int kOp>
inline void Op_End(M& m) {
  EndProgram(m);
}

// Jump tables. Layout after the opcode bytes: m (2 bytes), then for SWITCH the base (2 or 4
// bytes) and m 4-byte targets, for CASE m sorted entries of key (2 or 4 bytes) and target.
// The whole table is part of the instruction, checked before the entries are read: one that
// runs past the end of memory is
// P-code error 23 before the selector is popped, whichever entry the selector would pick.
template <typename Key, class S>
[[gnu::always_inline]] inline void Switch(S& m) {
  const std::uint32_t count = m.OperandWord();
  const std::uint32_t table = m.operandAddress + 2 + sizeof(Key);
  const std::uint8_t* const targets = m.Span(table, 4ull * count);
  const Key base = static_cast<Key>(sizeof(Key) == 2 ? m.OperandWord(2) : m.OperandLong(2));
  const Key x = Pop<Key>(m);
  const auto i = static_cast<Key>(static_cast<std::make_unsigned_t<Key>>(x) -
                                  static_cast<std::make_unsigned_t<Key>>(base));
  if (i >= 0 && static_cast<std::uint32_t>(i) < count) {
    m.nextPc = be::Load32(targets + 4u * static_cast<std::uint32_t>(i));
  } else {
    m.nextPc = table + 4 * count;
  }
}
template <typename Key, class S>
[[gnu::always_inline]] inline void Case(S& m) {
  constexpr std::uint32_t kEntry = sizeof(Key) + 4;
  const std::uint32_t count = m.OperandWord();
  const std::uint64_t table = m.operandAddress + 2;
  const std::uint8_t* const entries = m.Span(table, std::uint64_t{kEntry} * count);
  const Key x = Pop<Key>(m);
  std::int64_t low = 0;
  std::int64_t high = static_cast<std::int64_t>(count) - 1;
  while (low <= high) {
    const std::int64_t mid = (low + high) / 2;
    const std::uint8_t* const entry = entries + kEntry * static_cast<std::uint64_t>(mid);
    const Key key = static_cast<Key>(sizeof(Key) == 2 ? be::Load16(entry) : be::Load32(entry));
    if (x < key) {
      high = mid - 1;
    } else if (x > key) {
      low = mid + 1;
    } else {
      m.nextPc = be::Load32(entry + sizeof(Key));
      return;
    }
  }
  m.nextPc = static_cast<std::uint32_t>(table + kEntry * count);
}
// I x / L x ->  indexed or sorted jump table
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_SwitchI(S& m) {
  Switch<std::int16_t>(m);
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_SwitchL(S& m) {
  Switch<std::int32_t>(m);
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_CaseI(S& m) {
  Case<std::int16_t>(m);
}
template <int kOp, class S>
[[gnu::always_inline]] inline void Op_CaseL(S& m) {
  Case<std::int32_t>(m);
}

// ---- Integer, Long and LongLong arithmetic ----------------------------------------------------
// Results are built with wrapping builtins: no signed overflow in C++, the truncated value is
// what the machine pushes.
template <typename T, class S>
[[gnu::always_inline]] inline void Add(S& m) {
  const T y = Pop<T>(m), x = Pop<T>(m);
  T r;
  const bool o = __builtin_add_overflow(x, y, &r);
  PushChecked<T>(m, r, o);
}
template <typename T, class S>
[[gnu::always_inline]] inline void Sub(S& m) {
  const T y = Pop<T>(m), x = Pop<T>(m);
  T r;
  const bool o = __builtin_sub_overflow(x, y, &r);
  PushChecked<T>(m, r, o);
}
template <typename T, class S>
[[gnu::always_inline]] inline void Mul(S& m) {
  const T y = Pop<T>(m), x = Pop<T>(m);
  T r;
  const bool o = __builtin_mul_overflow(x, y, &r);
  PushChecked<T>(m, r, o);
}
// Quotient toward zero; the most negative value divided by -1 wraps to itself without a
// report (all three widths), and its remainder is 0.
template <typename T, class S>
[[gnu::always_inline]] inline void DivMod(S& m, bool remainder) {
  const T y = Pop<T>(m), x = Pop<T>(m);
  if (y == 0) m.RaisePCodeError(pcDivideByZero);
  if (y == -1) {
    Push<T>(m, remainder ? T{0} : static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(x)));
    return;
  }
  Push<T>(m, remainder ? static_cast<T>(x % y) : static_cast<T>(x / y));
}
template <typename T, typename Op, class S>
[[gnu::always_inline]] inline void Bitwise(S& m, Op op) {
  const T y = Pop<T>(m), x = Pop<T>(m);
  Push<T>(m, static_cast<T>(op(x, y)));
}
template <typename T, class S>
[[gnu::always_inline]] inline void Neg(S& m) {
  const T v = Pop<T>(m);
  PushChecked<T>(m, static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(v)),
                 v == std::numeric_limits<T>::min());
}
template <typename T, class S>
[[gnu::always_inline]] inline void Abs(S& m) {
  const T v = Pop<T>(m);
  PushChecked<T>(m, v < 0 ? static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(v)) : v,
                 v == std::numeric_limits<T>::min());
}
template <typename T, class S>
[[gnu::always_inline]] inline void Inc(S& m) {
  const T v = Pop<T>(m);
  PushChecked<T>(m, static_cast<T>(static_cast<std::make_unsigned_t<T>>(v) + 1u),
                 v == std::numeric_limits<T>::max());
}
template <typename T, class S>
[[gnu::always_inline]] inline void Not(S& m) {
  Push<T>(m, static_cast<T>(~Pop<T>(m)));
}
// x, y -> I r, I 0  with r = 1, 0 or -1 as x >, =, < y
template <typename T, class S>
[[gnu::always_inline]] inline void Compare(S& m) {
  const T y = Pop<T>(m), x = Pop<T>(m);
  m.PushI(static_cast<std::uint16_t>(x > y ? 1 : (x < y ? -1 : 0)));
  m.PushI(0);
}
// Narrowing: the low bits, overflow unless lo <= v <= hi.
template <typename From, typename To, class S>
[[gnu::always_inline]] inline void Narrow(S& m, std::int64_t lo, std::int64_t hi) {
  const From v = Pop<From>(m);
  PushChecked<To>(m, static_cast<To>(v), v < lo || v > hi);
}
template <typename From, typename To, class S>
[[gnu::always_inline]] inline void Widen(S& m) {
  Push<To>(m, static_cast<To>(Pop<From>(m)));
}

using I16 = std::int16_t;
using I32 = std::int32_t;
using I64 = std::int64_t;

// clang-format off
template <int kOp, class S> [[gnu::always_inline]] inline void Op_AddI(S& m) { Add<I16>(m); }   // I x, I y -> I
template <int kOp, class S> [[gnu::always_inline]] inline void Op_AddL(S& m) { Add<I32>(m); }   // L x, L y -> L
template <int kOp, class S> [[gnu::always_inline]] inline void Op_AddQ(S& m) { Add<I64>(m); }   // Q x, Q y -> Q
template <int kOp, class S> [[gnu::always_inline]] inline void Op_SubI(S& m) { Sub<I16>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_SubL(S& m) { Sub<I32>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_SubQ(S& m) { Sub<I64>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_MulI(S& m) { Mul<I16>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_MulL(S& m) { Mul<I32>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_MulQ(S& m) { Mul<I64>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_DivI(S& m) { DivMod<I16>(m, false); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_DivL(S& m) { DivMod<I32>(m, false); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_DivQ(S& m) { DivMod<I64>(m, false); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_ModI(S& m) { DivMod<I16>(m, true); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_ModL(S& m) { DivMod<I32>(m, true); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_ModQ(S& m) { DivMod<I64>(m, true); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_AndI(S& m) { Bitwise<I16>(m, [](I16 x, I16 y) { return x & y; }); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_AndL(S& m) { Bitwise<I32>(m, [](I32 x, I32 y) { return x & y; }); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_AndQ(S& m) { Bitwise<I64>(m, [](I64 x, I64 y) { return x & y; }); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_OrI(S& m) { Bitwise<I16>(m, [](I16 x, I16 y) { return x | y; }); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_OrL(S& m) { Bitwise<I32>(m, [](I32 x, I32 y) { return x | y; }); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_OrQ(S& m) { Bitwise<I64>(m, [](I64 x, I64 y) { return x | y; }); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_XorI(S& m) { Bitwise<I16>(m, [](I16 x, I16 y) { return x ^ y; }); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_XorL(S& m) { Bitwise<I32>(m, [](I32 x, I32 y) { return x ^ y; }); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_XorQ(S& m) { Bitwise<I64>(m, [](I64 x, I64 y) { return x ^ y; }); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_NegI(S& m) { Neg<I16>(m); }   // v -> -v
template <int kOp, class S> [[gnu::always_inline]] inline void Op_NegL(S& m) { Neg<I32>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_NegQ(S& m) { Neg<I64>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_AbsI(S& m) { Abs<I16>(m); }   // v -> |v|
template <int kOp, class S> [[gnu::always_inline]] inline void Op_AbsL(S& m) { Abs<I32>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_AbsQ(S& m) { Abs<I64>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_IncI(S& m) { Inc<I16>(m); }   // v -> v + 1
template <int kOp, class S> [[gnu::always_inline]] inline void Op_IncL(S& m) { Inc<I32>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_IncQ(S& m) { Inc<I64>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_NotI(S& m) { Not<I16>(m); }   // v -> ~v
template <int kOp, class S> [[gnu::always_inline]] inline void Op_NotL(S& m) { Not<I32>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_NotQ(S& m) { Not<I64>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_CmpL(S& m) { Compare<I32>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_CmpQ(S& m) { Compare<I64>(m); }
// B -> I zero-extended; I -> B low byte, overflow unless -256..255
template <int kOp, class S> [[gnu::always_inline]] inline void Op_B2I(S& m) { m.PushI(m.PopB()); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_I2B(S& m) { const I16 v = Pop<I16>(m); m.PushB(static_cast<std::uint8_t>(v)); if (v < -256 || v > 255) m.ReportOverflow(); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_I2L(S& m) { Widen<I16, I32>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_I2Q(S& m) { Widen<I16, I64>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_L2Q(S& m) { Widen<I32, I64>(m); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_L2I(S& m) { Narrow<I32, I16>(m, INT16_MIN, INT16_MAX); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_Q2I(S& m) { Narrow<I64, I16>(m, INT16_MIN, INT16_MAX); }
template <int kOp, class S> [[gnu::always_inline]] inline void Op_Q2L(S& m) { Narrow<I64, I32>(m, INT32_MIN, INT32_MAX); }
// L x, I y -> L  x + y sign-extended, truncated, never reported
template <int kOp, class S> [[gnu::always_inline]] inline void Op_AddLI(S& m) {
  const I16 y = Pop<I16>(m);
  m.PushL(m.PopL() + static_cast<std::uint32_t>(static_cast<I32>(y)));
}
// clang-format on

// ---- Handlers of later parts of the runtime
// ------------------------------------------------------
// card command block -> I sw, data area  (the exchange with the card of ComPort)
template <int kOp>
inline void Op_CardCmd(M& m) {
  CardCommand(m);
}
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
