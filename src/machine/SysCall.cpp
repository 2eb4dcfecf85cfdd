// SYSCALL (opcode 0x06): the first operand byte selects the card time-out, a terminal call, a
// system function or a library.
#include "machine/Instructions.h"
#include "machine/ReaderPort.h"

namespace kx::ops {
namespace {

[[noreturn]] void CallNotBuilt(M& m, std::uint8_t selector) {
  throw FatalError::Format(
      "Internal error: system call %02X (%s) is not built in this runtime, at PC=%04X", selector,
      SysCallName(selector), static_cast<unsigned>(m.operandAddress - 1));
}

}  // namespace

void SysCall(M& m) {
  const std::uint8_t selector = m.OperandByte();
  if (selector == 0x00) {
    // B t ->  card response time-out: t seconds, or "forever" for 255.
    const std::uint8_t t = m.PopB();
    if (m.readers != nullptr) m.readers->SetCardTimeout(t == 255 ? 1000000000 : t * 1000);
    return;
  }
  if (SysCallName(selector) == nullptr) m.RaisePCodeError(pcBadSystemCall);
  if (selector == 0x48) {
    m.OwnOperation();
    return;
  }
  if (selector >= kFirstLibrarySelector) {
    if (!m.libraries) CallNotBuilt(m, selector);
    m.libraries->Call(m, static_cast<std::uint8_t>(selector - kFirstLibrarySelector),
                      m.OperandByte(1));
    return;
  }
  if (selector >= kFirstTerminalCall && selector <= kLastTerminalCall && m.terminalCalls) {
    m.terminalCalls->Call(m, selector);
    return;
  }
  if (selector >= SystemFunctionPort::kFirst && selector <= SystemFunctionPort::kLast &&
      m.systemFunctions) {
    m.systemFunctions->Call(m, selector);
    return;
  }
  CallNotBuilt(m, selector);
}

}  // namespace kx::ops
