#include "machine/Machine.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Exceptions.h"
#include "machine/ConsolePort.h"
#include "machine/RandomGenerator.h"
#include "machine/ReaderPort.h"
#include "machine/TranslationCache.h"

namespace kx {

void BytecodeMachine::FreeDeleter::operator()(std::uint8_t* p) const { std::free(p); }

void BytecodeMachine::AllocateMemory(std::uint32_t size) {
  // calloc: zero bytes, and pages the program never touches cost nothing. One zero byte more
  // than the memory size: the interpreter may read the opcode at the address just past the
  // end without a check. It reads 0 (NOP), whose length check then refuses it just as the
  // fetch check would; nothing ever writes that byte.
  auto* p = static_cast<std::uint8_t*>(std::calloc(std::size_t{size} + 1, 1));
  if (p == nullptr) throw std::bad_alloc();
  memory_.reset(p);
  size_ = size;
}

std::uint32_t KXBasicMachine::InstructionLength(std::uint32_t address, int op) {
  if (op < 0 || op >= kOpcodeCount) return 0;
  const std::uint64_t length =
      kx::InstructionLength(std::span<const std::uint8_t>(Memory(), MemorySize()), address, op);
  return length > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(length);
}

TerminalMachine::TerminalMachine() : scratch(kScratchSize) {
  RandomGenerator::Instance().SeedFromTime();
}
TerminalMachine::~TerminalMachine() = default;

void TerminalMachine::InvalidAddress() { RaisePCodeError(pcInvalidAddress); }

void TerminalMachine::RaisePCodeError(std::uint8_t n) {
  if (InMemory(std::uint64_t{dataStart} + sys::kPCodeError, 1)) SetSysByte(sys::kPCodeError, n);
  throw ExecutionException(esPCodeError);
}

void TerminalMachine::StackFault(std::int64_t target) {
  RaisePCodeError(target < 0 ? pcStackUnderflow : pcStackOverflow);
}

TerminalMachine::KeyRef TerminalMachine::GetKey(std::uint8_t keyNumber) {
  const std::uint32_t table = SysLong(sys::kKeyTable);
  const std::uint32_t entry = Read32(std::uint64_t{table} + 4u * keyNumber);
  if (entry == 0) return {};
  const std::uint32_t length = Read16(entry);
  Span(std::uint64_t{entry} + 2, length);  // the key bytes must lie in memory
  return {entry + 2, length};
}

void TerminalMachine::Reset(bool clearScreen) {
  CloseFilesAndReleaseReader();
  fp = 0;
  overflowChecking = true;
  inHandler = false;
  sp = codeLength;
  pc = entryAddress;
  ReleaseTemporaryBlocks();
  if (files) files->SetCardIsCurrentDrive(false);
  std::memset(Memory() + dataStart, 0, ramHeapEnd - dataStart);
  ApplyDataBlocks();
  SetSysByte(sys::kFgCol, 7);
  SetSysByte(sys::kBgCol, 0);
  if (clearScreen && console != nullptr) {
    console->Clear(SysByte(sys::kFgCol));
    console->Refresh();
    console->SetCursor(0, 0);
  }
  const int column = console != nullptr ? console->CursorColumn() : 0;
  const int row = console != nullptr ? console->CursorRow() : 0;
  SetSysWord(sys::kCursorX, static_cast<std::uint16_t>(column + 1));
  SetSysWord(sys::kCursorY, static_cast<std::uint16_t>(row + 1));
  if (readers != nullptr) readers->SetCardTimeout(0);
}

void TerminalMachine::CloseFilesAndReleaseReader() {
  if (files) files->ReleaseAllFiles();
  try {
    if (readers != nullptr) readers->ReleaseAllReaders();
  } catch (const CommsException&) {
    // Every reader has left the manager; a failing power-down changes nothing for the program.
  }
}

}  // namespace kx
