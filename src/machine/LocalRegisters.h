// The registers the interpreter keeps in local variables while it runs instructions of check
// class Fast and Store: PC, next PC, the operand address, SP, FP, and the memory base, size and
// stack limit. Handlers of those classes run on this view, which offers the machine's stack,
// operand and memory primitives under the same names. The view lives on the interpreter's
// stack and its address never leaves inlined code, so the compiler keeps its fields in CPU
// registers: a store through the memory pointer cannot change them, where it could change
// the machine's own fields.
//
// The machine's registers are written back (Store) before every path that leaves an
// instruction abnormally: a P-code error, a stack or address fault, an internal error. So an
// error sees the same PC, SP, operand address and stack contents as when the handlers worked
// on the machine directly.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/ByteOrder.h"
#include "machine/Machine.h"
#include "machine/SystemArea.h"

namespace kx {

class LocalRegisters {
 public:
  explicit LocalRegisters(TerminalMachine& machine) : m_(machine) {
    Load();
    pc = machine.pc;
  }

  // Takes SP, FP and the memory bounds from the machine (after a handler that works on the
  // machine itself).
  [[gnu::always_inline]] void Load() {
    memory_ = m_.Memory();
    size_ = m_.MemorySize();
    limit_ = m_.stackLimit;
    cursor_ = std::uint64_t{m_.dataStart} + sys::kCursorX;
    sp = m_.sp;
    fp = m_.fp;
  }
  // Writes PC, next PC, the operand address, SP and FP back to the machine.
  [[gnu::always_inline]] void Store() { Write(m_, pc, nextPc, operandAddress, sp, fp); }
  // Writes PC, SP and FP back: where the interpreter stands between two instructions, before
  // it has decoded the next one (next PC and the operand address are not known yet).
  [[gnu::always_inline]] void StorePosition() {
    Write(m_, pc, m_.nextPc, m_.operandAddress, sp, fp);
  }

  TerminalMachine& Machine() { return m_; }

  std::uint32_t pc = 0;
  std::uint32_t nextPc = 0;
  std::uint32_t operandAddress = 0;
  std::uint32_t sp = 0;
  std::uint32_t fp = 0;
  // Set when a store touched the frame end word or the cursor variables (see StoreSpan).
  bool fullCheckDue = false;

  [[gnu::always_inline]] std::uint8_t* Memory() const { return memory_; }
  [[gnu::always_inline]] std::uint32_t MemorySize() const { return size_; }
  // True when [address, address + length) lies inside the memory; the machine's check, which
  // cannot wrap for any 64-bit input.
  [[gnu::always_inline]] bool InMemory(std::uint64_t address, std::uint64_t length) const {
    return address <= size_ && length <= size_ - address;
  }

  // --- Stack ---------------------------------------------------------------------------------
  [[gnu::always_inline]] void CheckStack(std::int64_t n) {
    const std::int64_t target = static_cast<std::int64_t>(sp) + n;
    if (target < 0 || target > limit_) [[unlikely]]
      StackFault(n);
  }
  [[gnu::always_inline]] void PushB(std::uint8_t v) {
    CheckStack(1);
    memory_[sp] = v;
    sp += 1;
  }
  [[gnu::always_inline]] void PushI(std::uint16_t v) {
    CheckStack(2);
    be::Store16(memory_ + sp, v);
    sp += 2;
  }
  [[gnu::always_inline]] void PushL(std::uint32_t v) {
    CheckStack(4);
    be::Store32(memory_ + sp, v);
    sp += 4;
  }
  [[gnu::always_inline]] void PushQ(std::uint64_t v) {
    CheckStack(8);
    be::Store64(memory_ + sp, v);
    sp += 8;
  }
  [[gnu::always_inline]] std::uint8_t PopB() {
    CheckStack(-1);
    sp -= 1;
    return memory_[sp];
  }
  [[gnu::always_inline]] std::uint16_t PopI() {
    CheckStack(-2);
    sp -= 2;
    return be::Load16(memory_ + sp);
  }
  [[gnu::always_inline]] std::uint32_t PopL() {
    CheckStack(-4);
    sp -= 4;
    return be::Load32(memory_ + sp);
  }
  [[gnu::always_inline]] std::uint64_t PopQ() {
    CheckStack(-8);
    sp -= 8;
    return be::Load64(memory_ + sp);
  }
  [[gnu::always_inline]] void PushFrom(std::uint64_t address, std::uint32_t n) {
    const std::uint8_t* from = Span(address, n);
    CheckStack(n);
    std::memmove(memory_ + sp, from, n);
    sp += n;
  }
  [[gnu::always_inline]] void PopTo(std::uint64_t address, std::uint32_t n) {
    std::uint8_t* to = StoreSpan(address, n);
    CheckStack(-static_cast<std::int64_t>(n));
    sp -= n;
    std::memmove(to, memory_ + sp, n);
  }

  // --- Memory --------------------------------------------------------------------------------
  [[gnu::always_inline]] std::uint8_t* Span(std::uint64_t address, std::uint64_t length) {
    if (!InMemory(address, length)) [[unlikely]]
      AddressFault(address, length);
    return memory_ + address;
  }
  // As the machine's StoreSpan: a write over the frame end word or the cursor variables asks
  // for the full check after the instruction.
  [[gnu::always_inline]] std::uint8_t* StoreSpan(std::uint64_t address, std::uint64_t length) {
    std::uint8_t* p = Span(address, length);
    if (Overlaps(address, length, std::uint64_t{fp} - 4, 4) ||
        Overlaps(address, length, cursor_, 4)) [[unlikely]]
      fullCheckDue = true;
    return p;
  }
  [[gnu::always_inline]] std::uint16_t Read16(std::uint64_t a) { return be::Load16(Span(a, 2)); }
  [[gnu::always_inline]] std::uint32_t Read32(std::uint64_t a) { return be::Load32(Span(a, 4)); }

  // --- Operands ------------------------------------------------------------------------------
  [[gnu::always_inline]] std::uint8_t OperandByte(std::uint32_t offset = 0) const {
    return memory_[operandAddress + offset];
  }
  [[gnu::always_inline]] std::uint16_t OperandWord(std::uint32_t offset = 0) const {
    return be::Load16(memory_ + operandAddress + offset);
  }
  [[gnu::always_inline]] std::uint32_t OperandLong(std::uint32_t offset = 0) const {
    return be::Load32(memory_ + operandAddress + offset);
  }
  [[gnu::always_inline]] std::uint64_t FrameAddress(std::int32_t offset) const {
    const std::int64_t a = static_cast<std::int64_t>(fp) + offset;
    return a < 0 ? ~std::uint64_t{0} >> 1 : static_cast<std::uint64_t>(a);
  }
  [[gnu::always_inline]] std::uint64_t LocalAddress() const {
    return FrameAddress(static_cast<std::int16_t>(OperandWord()));
  }

  // --- Errors --------------------------------------------------------------------------------
  [[noreturn, gnu::always_inline]] void RaisePCodeError(std::uint8_t n) {
    Store();
    m_.RaisePCodeError(n);
  }
  [[gnu::always_inline]] void ReportOverflow() {
    Store();
    m_.ReportOverflow();
  }
  // The instruction at PC does not lie wholly in memory.
  [[noreturn, gnu::always_inline]] void FetchFault() {
    StorePosition();
    m_.RaisePCodeError(pcInvalidAddress);
  }

 private:
  [[noreturn, gnu::always_inline]] void StackFault(std::int64_t n) {
    Store();
    m_.CheckStack(n);  // raises the same error with the machine's SP
    // The machine's check should have raised; should it ever disagree, the error stands.
    m_.RaisePCodeError(static_cast<std::int64_t>(sp) + n < 0 ? pcStackUnderflow : pcStackOverflow);
  }
  [[noreturn, gnu::always_inline]] void AddressFault(std::uint64_t address, std::uint64_t length) {
    Store();
    m_.Span(address, length);  // raises pcInvalidAddress
    // The machine's check should have raised; should it ever disagree, the error stands.
    m_.RaisePCodeError(pcInvalidAddress);
  }
  // Out of line and cold: the stores (which the compiler would otherwise prepare on every
  // path) stay off the paths that do not need them.
  [[gnu::cold, gnu::noinline]] static void Write(TerminalMachine& m, std::uint32_t pc,
                                                 std::uint32_t nextPc, std::uint32_t operandAddress,
                                                 std::uint32_t sp, std::uint32_t fp) {
    m.pc = pc;
    m.nextPc = nextPc;
    m.operandAddress = operandAddress;
    m.sp = sp;
    m.fp = fp;
  }
  [[gnu::always_inline]] static bool Overlaps(std::uint64_t a, std::uint64_t n, std::uint64_t b,
                                              std::uint64_t m) {
    return a < b + m && b < a + n && b + m > b;
  }

  TerminalMachine& m_;
  std::uint8_t* memory_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t limit_ = 0;
  std::uint64_t cursor_ = 0;
};

}  // namespace kx
