// The P-code machine: one big-endian memory holding code, stack, variables, heaps and the
// EEPROM image, the registers of a running Terminal program, and the primitives every
// instruction uses. Every access to machine memory is checked: an address or length outside
// the memory raises P-code error 23 (pcInvalidAddress), whatever the program or image does.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Codes.h"
#include "machine/ArrayDescriptor.h"
#include "machine/CardPort.h"
#include "machine/FilePort.h"
#include "machine/LibraryPort.h"
#include "machine/Opcodes.h"
#include "machine/SysCallTable.h"
#include "machine/SystemFunctionPort.h"
#include "machine/SystemArea.h"
#include "machine/TerminalCallPort.h"

namespace kx {

class ConsolePort;
class ReaderPort;
class TranslationCache;

// Owns the memory image and the bounds of its regions.
class BytecodeMachine {
 public:
  static constexpr std::uint32_t kCardBufferSize = 10000;

  BytecodeMachine() = default;
  virtual ~BytecodeMachine() = default;
  BytecodeMachine(const BytecodeMachine&) = delete;
  BytecodeMachine& operator=(const BytecodeMachine&) = delete;

  // Replaces the memory with `size` zero bytes.
  void AllocateMemory(std::uint32_t size);
  std::uint32_t MemorySize() const { return size_; }
  std::uint8_t* Memory() { return memory_.get(); }
  const std::uint8_t* Memory() const { return memory_.get(); }

  // True when [address, address + length) lies inside the memory.
  bool InMemory(std::uint64_t address, std::uint64_t length) const {
    return address <= size_ && length <= size_ - address;  // no wrap for any 64-bit input
  }
  // Pointer to [address, address + length), or P-code error 23.
  std::uint8_t* Span(std::uint64_t address, std::uint64_t length) {
    if (!InMemory(address, length)) [[unlikely]]
      InvalidAddress();
    return memory_.get() + address;
  }

  std::uint8_t Read8(std::uint64_t a) { return *Span(a, 1); }
  std::uint16_t Read16(std::uint64_t a) { return be::Load16(Span(a, 2)); }
  std::uint32_t Read32(std::uint64_t a) { return be::Load32(Span(a, 4)); }
  std::uint64_t Read64(std::uint64_t a) { return be::Load64(Span(a, 8)); }
  void Write8(std::uint64_t a, std::uint8_t v) { *Span(a, 1) = v; }
  void Write16(std::uint64_t a, std::uint16_t v) { be::Store16(Span(a, 2), v); }
  void Write32(std::uint64_t a, std::uint32_t v) { be::Store32(Span(a, 4), v); }
  void Write64(std::uint64_t a, std::uint64_t v) { be::Store64(Span(a, 8), v); }

  std::uint32_t eepromStart = 0;
  std::uint32_t eepromEnd = 0;
  std::uint32_t dataStart = 0;
  std::uint32_t ramHeapEnd = 0;
  std::uint8_t cardBuffer[kCardBufferSize] = {};
  std::uint16_t cardLength = 0;

 protected:
  [[noreturn]] virtual void InvalidAddress() = 0;

 private:
  struct FreeDeleter {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, FreeDeleter> memory_;
  std::uint32_t size_ = 0;
};

// Decodes instructions of the "Terminal" machine type: opcode fetch and instruction length.
class KXBasicMachine : public BytecodeMachine {
 public:
  // Opcode number 0..511 at the address; the escape byte forms 0x100 + the next byte.
  int FetchOpcode(std::uint32_t address) {
    const std::uint8_t b = Read8(address);
    return b == kEscapeByte ? 0x100 + Read8(std::uint64_t{address} + 1) : b;
  }
  // Length in bytes of the instruction at the address (InstructionLength in Opcodes.h over the
  // memory): past the memory's end when the instruction does not lie wholly in it. 0 for
  // numbers outside 0..511.
  std::uint32_t InstructionLength(std::uint32_t address, int op);
};

// Registers, flags and the services of a running Terminal program.
class TerminalMachine : public KXBasicMachine {
 public:
  static constexpr std::uint32_t kScratchSize = 65536;

  TerminalMachine();
  ~TerminalMachine() override;

  // --- Registers ---------------------------------------------------------------------------
  std::uint32_t pc = 0;
  std::uint32_t sp = 0;
  std::uint32_t fp = 0;
  std::uint32_t nextPc = 0;
  std::uint32_t entryAddress = 0;
  std::uint32_t codeLength = 0;
  std::uint32_t operandAddress = 0;
  std::uint32_t ramHeapStart = 0;
  std::uint32_t eepromHeapStart = 0;
  std::uint32_t stackLimit = 0;
  std::vector<std::uint8_t> dataResource;  // kept to re-initialise the data region at reset
  bool inHandler = false;
  bool overflowChecking = true;
  std::vector<std::uint8_t> scratch;  // kScratchSize bytes for strings passed to host code
  ConsolePort* console = nullptr;     // not owned
  // The card readers of the program's ports; SYSCALL 0 sets their card timeout.
  ReaderPort* readers = nullptr;  // not owned
  // The file table (host and card files), installed by whoever builds the machine; none means
  // a machine without files.
  std::unique_ptr<FilePort> files;
  // The card layer as the card command instruction reaches it, installed like the files; none
  // means every card command answers swNoCardReader.
  std::unique_ptr<CardPort> card;
  // The library table and the terminal calls, with their per-machine state. Null: a call
  // reaching them is an internal fatal error (a runtime built without them).
  std::unique_ptr<LibraryPort> libraries;
  std::unique_ptr<TerminalCallPort> terminalCalls;
  // The system functions (files, directories, PRINT, WRITE#, INPUT), installed with the file
  // table; null means a machine without them.
  std::unique_ptr<SystemFunctionPort> systemFunctions;

  // --- Stack primitives ----------------------------------------------------------------------
  // Raises pcStackUnderflow if SP + n < 0, pcStackOverflow if SP + n > stack limit.
  void CheckStack(std::int64_t n) {
    const std::int64_t target = static_cast<std::int64_t>(sp) + n;
    if (target < 0 || target > stackLimit) [[unlikely]]
      StackFault(target);
  }
  void PushB(std::uint8_t v) {
    CheckStack(1);
    Memory()[sp] = v;
    sp += 1;
  }
  void PushI(std::uint16_t v) {
    CheckStack(2);
    be::Store16(Memory() + sp, v);
    sp += 2;
  }
  void PushL(std::uint32_t v) {
    CheckStack(4);
    be::Store32(Memory() + sp, v);
    sp += 4;
  }
  void PushQ(std::uint64_t v) {
    CheckStack(8);
    be::Store64(Memory() + sp, v);
    sp += 8;
  }
  std::uint8_t PopB() {
    CheckStack(-1);
    sp -= 1;
    return Memory()[sp];
  }
  std::uint16_t PopI() {
    CheckStack(-2);
    sp -= 2;
    return be::Load16(Memory() + sp);
  }
  std::uint32_t PopL() {
    CheckStack(-4);
    sp -= 4;
    return be::Load32(Memory() + sp);
  }
  std::uint64_t PopQ() {
    CheckStack(-8);
    sp -= 8;
    return be::Load64(Memory() + sp);
  }
  // Writable [address, address + length) for a store, or P-code error 23. A store that touches
  // the frame end word or the cursor variables sets fullCheckDue: the interpreter then runs the
  // frame check and the cursor mirror after the instruction, as it does after every Full one.
  std::uint8_t* StoreSpan(std::uint64_t address, std::uint64_t length) {
    std::uint8_t* p = Span(address, length);
    if (Overlaps(address, length, std::uint64_t{fp} - 4, 4) ||
        Overlaps(address, length, std::uint64_t{dataStart} + sys::kCursorX, 4)) [[unlikely]]
      fullCheckDue = true;
    return p;
  }
  bool fullCheckDue = false;

  // Copies n bytes at the address onto the stack / from the stack to the address.
  void PushFrom(std::uint64_t address, std::uint32_t n) {
    const std::uint8_t* from = Span(address, n);
    CheckStack(n);
    std::memmove(Memory() + sp, from, n);
    sp += n;
  }
  void PopTo(std::uint64_t address, std::uint32_t n) {
    std::uint8_t* to = StoreSpan(address, n);
    CheckStack(-static_cast<std::int64_t>(n));
    sp -= n;
    std::memmove(to, Memory() + sp, n);
  }

  // --- Operands (the interpreter has checked that the whole instruction lies in memory) ---
  std::uint8_t OperandByte(std::uint32_t offset = 0) const {
    return Memory()[operandAddress + offset];
  }
  std::uint16_t OperandWord(std::uint32_t offset = 0) const {
    return be::Load16(Memory() + operandAddress + offset);
  }
  std::uint32_t OperandLong(std::uint32_t offset = 0) const {
    return be::Load32(Memory() + operandAddress + offset);
  }
  // FP + offset as a memory address; an address below 0 (FP = 0, a negative offset) lies
  // outside the memory, so the checked accessors refuse it.
  std::uint64_t FrameAddress(std::int32_t offset) const {
    const std::int64_t a = static_cast<std::int64_t>(fp) + offset;
    return a < 0 ? ~std::uint64_t{0} >> 1 : static_cast<std::uint64_t>(a);
  }
  // FP plus the signed 16-bit operand.
  std::uint64_t LocalAddress() const {
    return FrameAddress(static_cast<std::int16_t>(OperandWord()));
  }

  // --- System area -----------------------------------------------------------------------------
  std::uint8_t* SysPtr(std::uint32_t offset) { return Memory() + dataStart + offset; }
  std::uint8_t SysByte(std::uint32_t offset) { return *SysPtr(offset); }
  std::uint16_t SysWord(std::uint32_t offset) { return be::Load16(SysPtr(offset)); }
  std::uint32_t SysLong(std::uint32_t offset) { return be::Load32(SysPtr(offset)); }
  void SetSysByte(std::uint32_t offset, std::uint8_t v) { *SysPtr(offset) = v; }
  void SetSysWord(std::uint32_t offset, std::uint16_t v) { be::Store16(SysPtr(offset), v); }
  void SetSysLong(std::uint32_t offset, std::uint32_t v) { be::Store32(SysPtr(offset), v); }

  // --- Errors ----------------------------------------------------------------------------------
  // Stores n in PCodeError and raises ExecutionException(esPCodeError).
  [[noreturn]] void RaisePCodeError(std::uint8_t n);
  // Raises pcOverflow when overflow checking is on.
  void ReportOverflow() {
    if (overflowChecking) RaisePCodeError(pcOverflow);
  }

  // --- Heaps (machine/Heap.cpp) ----------------------------------------------------------------
  // First-fit allocation of n data bytes; the result is the data address, 0 when no block is
  // found. A RAM allocation that finds no block continues as a temporary EEPROM block.
  std::uint32_t AllocateRamBlock(std::uint32_t n);
  std::uint32_t AllocateEepromBlock(std::uint32_t n, bool temporary);
  // Release the block whose data starts at the address and merge free neighbours. 0 and
  // addresses outside the heap are ignored; a block released twice is fatal.
  void FreeRamBlock(std::uint64_t address);
  void FreeEepromBlock(std::uint64_t address);
  // RAM below the RAM heap end, EEPROM otherwise.
  void FreeBlock(std::uint64_t address);
  // Releases every temporary EEPROM block (reset).
  void ReleaseTemporaryBlocks();
  // True when the address lies in the data of an allocated temporary EEPROM block.
  bool InsideTemporaryBlock(std::uint64_t address);
  // The heap where a string or array owned by the variable at the address gets its block: RAM
  // for variables below the RAM heap end or inside temporary EEPROM blocks, else permanent
  // EEPROM. 0 when no block is found.
  std::uint32_t AllocateBlockFor(std::uint64_t owner, std::uint32_t n);

  // --- Arrays (machine/Arrays.cpp) ---------------------------------------------------------------
  // Loads the descriptor at the address into `descriptor`; a dimension count of 0 or above 32
  // is fatal, a descriptor outside the memory pcInvalidAddress.
  void ReadDescriptor(std::uint32_t address);
  ArrayDescriptor descriptor;  // the last descriptor read

  // --- Keys --------------------------------------------------------------------------------------
  struct KeyRef {
    std::uint32_t address = 0;  // of the key bytes; 0 when the key does not exist
    std::uint32_t length = 0;
  };
  KeyRef GetKey(std::uint8_t keyNumber);
  std::uint32_t GetKeyLength(std::uint8_t keyNumber) { return GetKey(keyNumber).length; }

  // --- Run ---------------------------------------------------------------------------------------
  // Prepares a run: registers, temporary blocks, data region, colours, cursor variables.
  void Reset(bool clearScreen);
  // Applies the kept DATA resource's initialisation blocks to memory again.
  void ApplyDataBlocks();
  // Executes from PC until the program ends. Fatal conditions leave as exceptions.
  void Run();
  // As Run, but stops after `budget` instructions; returns false when the budget ran out.
  // Always runs every instruction on the plain loop.
  bool RunFor(std::uint64_t budget);
  // Run hands the targets of backward jumps to pre-decoded translations of hot loops
  // (TranslationCache.h), which behave as the plain loop does; false runs every instruction on
  // the plain loop.
  bool translate = true;
  // Created by the first Run that translates.
  std::unique_ptr<TranslationCache> translations;

  // Releases every file, then the card readers: at program end, at reset and at shutdown. A
  // reader failing to power down does not stop it.
  virtual void CloseFilesAndReleaseReader();
  // The machine's own abstract operation; this machine answers with pcNotImplemented.
  virtual void OwnOperation() = 0;

  // Last cursor position mirrored to the console (1-based, as in CursorX/CursorY).
  std::uint16_t mirroredX = 0;
  std::uint16_t mirroredY = 0;

 protected:
  [[noreturn]] void InvalidAddress() override;

 private:
  template <bool kBudgeted>
  bool Loop(std::uint64_t budget);
  [[noreturn]] void StackFault(std::int64_t target);
  // True when [a, a + n) and [b, b + m) share a byte.
  static bool Overlaps(std::uint64_t a, std::uint64_t n, std::uint64_t b, std::uint64_t m) {
    return a < b + m && b < a + n && b + m > b;
  }
  // After a Full instruction: frame check, then cursor mirror. Returns the frame end word the
  // fast check compares SP with until the next Full instruction.
  std::uint32_t FullCheck();
  std::uint32_t FrameEndForFastCheck();
  void MirrorCursor();
  // Handles an ExecutionException(esPCodeError): enters the program's error handler or
  // throws the fatal "PCode error" message.
  void OnPCodeError();
  [[noreturn]] void FetchFault();
  // The translations the running loop uses; null when Run does not translate.
  TranslationCache* activeTranslations_ = nullptr;
};

}  // namespace kx
