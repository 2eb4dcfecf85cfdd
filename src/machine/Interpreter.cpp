// The interpreter loop: fetch, length, handler, frame check, cursor mirror.
//
// The frame check and the cursor mirror run after every instruction as far as any program can
// tell, at the cost of one comparison for most instructions. Instructions of check class Fast
// only push above SP or move SP; they cannot write the frame end word or the system area. So
// after them the loop compares SP with the frame end word it read after the last Full
// instruction; only when SP drops below it does it run the full check. Store instructions
// write through StoreSpan, which flags a write to the frame end word or the cursor variables;
// the loop runs the full check after them only then (or when SP dropped). Full instructions
// re-read the frame end word and the cursor variables.

#include <cstdio>
#include <type_traits>

#include "base/Exceptions.h"
#include "machine/ConsolePort.h"
#include "machine/Instructions.h"
#include "machine/LocalRegisters.h"
#include "machine/Machine.h"
#include "machine/TranslationCache.h"

namespace kx {

namespace {
constexpr std::uint32_t kForceFullCheck = 0xFFFFFFFF;
}

namespace ops {

void NotBuilt(M& m, int op) {
  // The member pc is not kept for Fast handlers; the operand address tells the PC.
  const std::uint32_t at = m.operandAddress - (op >= 0x100 ? 2 : 1);
  throw FatalError::Format(
      "Internal error: instruction %s (opcode %03X) is not built in this runtime, at PC=%04X",
      kOpcodes[op].mnemonic, static_cast<unsigned>(op), static_cast<unsigned>(at));
}

void InvalidOpcode(M& m, int op) {
  throw FatalError::Format("Internal error: invalid opcode %03X in Terminal program at PC=%04X",
                           static_cast<unsigned>(op), static_cast<unsigned>(m.pc));
}

}  // namespace ops

void TerminalMachine::FetchFault() { RaisePCodeError(pcInvalidAddress); }

void TerminalMachine::MirrorCursor() {
  const std::uint16_t x = SysWord(sys::kCursorX);
  const std::uint16_t y = SysWord(sys::kCursorY);
  if (x == mirroredX && y == mirroredY) return;
  mirroredX = x;
  mirroredY = y;
  if (console != nullptr) {
    console->SetCursor(static_cast<std::int16_t>(x) - 1, static_cast<std::int16_t>(y) - 1);
  }
}

std::uint32_t TerminalMachine::FullCheck() {
  fullCheckDue = false;
  std::uint32_t frameEnd = 0;
  if (fp != 0) {
    if (fp < 4 || !InMemory(fp - 4, 4)) {
      throw FatalError::Format(
          "Internal error: Frame boundary corruption in Terminal program at PC=%04X",
          static_cast<unsigned>(pc));
    }
    frameEnd = be::Load32(Memory() + fp - 4);
    if (frameEnd < fp) {
      throw FatalError::Format(
          "Internal error: Frame boundary corruption in Terminal program at PC=%04X",
          static_cast<unsigned>(pc));
    }
    if (frameEnd > sp) {
      throw FatalError::Format(
          "Internal error: Frame boundary violation in Terminal program at PC=%04X",
          static_cast<unsigned>(pc));
    }
  }
  MirrorCursor();
  return frameEnd;
}

std::uint32_t TerminalMachine::FrameEndForFastCheck() {
  if (fp == 0) return 0;
  if (fp < 4 || !InMemory(fp - 4, 4)) return kForceFullCheck;
  const std::uint32_t frameEnd = be::Load32(Memory() + fp - 4);
  // A frame that would fail the check makes the next instruction take the full check.
  return (frameEnd < fp || frameEnd > sp) ? kForceFullCheck : frameEnd;
}

void TerminalMachine::OnPCodeError() {
  const std::uint8_t error = SysByte(sys::kPCodeError);
  const std::uint32_t handler = SysLong(sys::kErrorHandler);
  const bool usable = error != pcPCodeDisabled && !inHandler && handler != 0 &&
                      std::uint64_t{codeLength} + 4 <= stackLimit;
  if (!usable) {
    throw FatalError::Format("PCode error %d at PC=%04X", error, static_cast<unsigned>(pc));
  }
  fp = 0;
  sp = codeLength;
  PushL(pc);
  inHandler = true;
  nextPc = handler;
}

// Threaded dispatch: every instruction body ends with its own fetch and indirect jump through
// a table of 512 label addresses, so each opcode has its own branch history. The table is
// filled by running once through the list, whose bodies sit in never-entered blocks; each
// body's label gets a unique name from __COUNTER__.
//
// PC, next PC, the operand address and SP live in the local view `r` (LocalRegisters.h).
// Handlers of class Fast and Store that are written over any stack type run on it; the
// machine's registers are written back only before a Full handler, before the full check, on
// every error and when the loop stops. A Fast or Store handler that works on the machine
// itself gets the registers written back before and read again after it.
template <bool kBudgeted>
bool TerminalMachine::Loop(std::uint64_t budget) {
  std::uint32_t frameEnd = FrameEndForFastCheck();
  fullCheckDue = false;
  for (;;) {
    try {
      void* table[kOpcodeCount];
      for (void*& entry : table) entry = &&invalid;
      // A type that depends on the template parameter, so that the test whether a handler
      // runs on the local view is made per instantiation and a handler that does not is not
      // an error.
      using Registers = std::conditional_t<kBudgeted, LocalRegisters, LocalRegisters>;
      Registers r(*this);

#define KX_BUDGET()          \
  if constexpr (kBudgeted) { \
    if (budget == 0) {       \
      r.StorePosition();     \
      return false;          \
    }                        \
    --budget;                \
  }
#define KX_NEXT()                          \
  KX_BUDGET()                              \
  if (r.pc >= r.MemorySize()) [[unlikely]] \
    r.FetchFault();                        \
  goto* table[r.Memory()[r.pc]];
// PC at most the memory size: the opcode byte is readable; at the end it reads as NOP.
#define KX_NEXT_AT_MOST_END() \
  KX_BUDGET()                 \
  goto* table[r.Memory()[r.pc]];

// The check after a Full handler that ran on the local registers: frame check and cursor
// mirror as FullCheck does them. Only when the frame fails or the cursor variables changed
// does it hand over to FullCheck, which then reports or moves the cursor.
#define KX_LOCAL_FULL_CHECK()                                                                   \
  {                                                                                             \
    std::uint32_t localFrameEnd = 0;                                                            \
    bool frameOk = true;                                                                        \
    if (r.fp != 0) {                                                                            \
      if (r.fp < 4 || !r.InMemory(r.fp - 4, 4)) {                                               \
        frameOk = false;                                                                        \
      } else {                                                                                  \
        localFrameEnd = be::Load32(r.Memory() + r.fp - 4);                                      \
        frameOk = localFrameEnd >= r.fp && localFrameEnd <= r.sp;                               \
      }                                                                                         \
    }                                                                                           \
    if (!frameOk || SysWord(sys::kCursorX) != mirroredX || SysWord(sys::kCursorY) != mirroredY) \
        [[unlikely]] {                                                                          \
      r.Store();                                                                                \
      frameEnd = FullCheck();                                                                   \
    } else {                                                                                    \
      frameEnd = localFrameEnd;                                                                 \
    }                                                                                           \
  }

#define KX_THREAD(number, Handler, mnemonic, Layout, Check, Flow, Width, stack) \
  KX_THREAD_ID(__COUNTER__, number, Handler, Layout, Check)
#define KX_THREAD_ID(id, number, Handler, Layout, Check) \
  KX_THREAD_BODY(id, number, Handler, Layout, Check)
#define KX_THREAD_BODY(id, number, Handler, Layout, Check)                                      \
  table[number] = &&op_##id;                                                                    \
  if (false) {                                                                                  \
    op_##id : if constexpr ((number) == kEscapeByte) {                                          \
      if (std::uint64_t{r.pc} + 1 >= r.MemorySize()) [[unlikely]]                               \
        r.FetchFault();                                                                         \
      goto* table[0x100 | r.Memory()[r.pc + 1]];                                                \
    }                                                                                           \
    else {                                                                                      \
      constexpr OperandLayout kLayout = OperandLayout::Layout;                                  \
      constexpr CheckClass kCheck = CheckClass::Check;                                          \
      std::uint32_t length = kOpcodes[number].length;                                           \
      if constexpr (kLayout == OperandLayout::Sys || kLayout == OperandLayout::CpyR ||          \
                    kLayout == OperandLayout::CpyF) {                                           \
        r.StorePosition();                                                                      \
        length = InstructionLength(r.pc, number);                                               \
      }                                                                                         \
      if (std::uint64_t{r.pc} + length > r.MemorySize()) [[unlikely]]                           \
        r.FetchFault();                                                                         \
      r.nextPc = r.pc + length;                                                                 \
      r.fullCheckDue = false;                                                                   \
      r.operandAddress = r.pc + ((number) >= 0x100 ? 2 : 1);                                    \
      if constexpr (kCheck == CheckClass::Full && requires { ops::Op_##Handler<number>(r); }) { \
        ops::Op_##Handler<number>(r);                                                           \
        KX_LOCAL_FULL_CHECK()                                                                   \
      } else if constexpr (kCheck == CheckClass::Full) {                                        \
        r.Store();                                                                              \
        ops::Op_##Handler<number>(*this);                                                       \
        frameEnd = FullCheck();                                                                 \
        r.Load();                                                                               \
        r.nextPc = nextPc;                                                                      \
      } else {                                                                                  \
        if constexpr (requires { ops::Op_##Handler<number>(r); }) {                             \
          ops::Op_##Handler<number>(r);                                                         \
        } else {                                                                                \
          r.Store();                                                                            \
          ops::Op_##Handler<number>(*this);                                                     \
          r.Load();                                                                             \
          r.nextPc = nextPc;                                                                    \
          r.fullCheckDue = fullCheckDue;                                                        \
        }                                                                                       \
        if constexpr (kCheck == CheckClass::Store) {                                            \
          if (r.fullCheckDue || r.sp < frameEnd) [[unlikely]] {                                 \
            r.Store();                                                                          \
            frameEnd = FullCheck();                                                             \
          }                                                                                     \
        } else if (r.sp < frameEnd) [[unlikely]] {                                              \
          r.Store();                                                                            \
          frameEnd = FullCheck();                                                               \
        }                                                                                       \
      }                                                                                         \
      if constexpr (kCheck != CheckClass::Full && !Redirects(number)) {                         \
        /* next PC <= memory size: the byte there is readable (Machine.cpp) */                  \
        r.pc += length;                                                                         \
        KX_NEXT_AT_MOST_END()                                                                   \
      } else {                                                                                  \
        if constexpr (!kBudgeted && (kOpcodes[number].flow == Flow::Branch ||                   \
                                     kOpcodes[number].flow == Flow::Goto)) {                    \
          /* a backward jump: the target may run as a translated block */                       \
          if (r.nextPc < r.operandAddress && activeTranslations_ != nullptr &&                  \
              activeTranslations_->MayRun(r.nextPc)) {                                          \
            activeTranslations_->Run(r.nextPc, r.sp, r.fp, frameEnd);                           \
          }                                                                                     \
        }                                                                                       \
        r.pc = r.nextPc;                                                                        \
        KX_NEXT()                                                                               \
      }                                                                                         \
    }                                                                                           \
  }

      KX_OPCODES(KX_THREAD)
#undef KX_THREAD_BODY
#undef KX_THREAD_ID
#undef KX_THREAD
#undef KX_LOCAL_FULL_CHECK

      KX_NEXT()
    invalid:
      r.StorePosition();
      ops::InvalidOpcode(*this, FetchOpcode(r.pc));
#undef KX_NEXT
#undef KX_NEXT_AT_MOST_END
#undef KX_BUDGET
    } catch (const FileException& e) {
      // The instruction counts as done; the first file error since the program cleared
      // FileError is kept. No frame check for this instruction.
      if (SysByte(sys::kFileError) == 0)
        SetSysByte(sys::kFileError, static_cast<std::uint8_t>(e.code()));
    } catch (const ExecutionException& e) {
      if (e.state() == esProgramExit) return true;
      if (e.state() != esPCodeError) throw;
      OnPCodeError();
    }
    MirrorCursor();
    frameEnd = FrameEndForFastCheck();
    fullCheckDue = false;
    pc = nextPc;
  }
}

void TerminalMachine::Run() {
  mirroredX = SysWord(sys::kCursorX);
  mirroredY = SysWord(sys::kCursorY);
  if (translate && translations == nullptr)
    translations = std::make_unique<TranslationCache>(*this);
  activeTranslations_ = translate ? translations.get() : nullptr;
  if (activeTranslations_ != nullptr) {
    std::uint32_t frameEnd = FrameEndForFastCheck();
    activeTranslations_->Run(pc, sp, fp, frameEnd);
  }
  Loop<false>(0);
}

bool TerminalMachine::RunFor(std::uint64_t budget) {
  mirroredX = SysWord(sys::kCursorX);
  mirroredY = SysWord(sys::kCursorY);
  return Loop<true>(budget);
}

}  // namespace kx
