// Per-opcode facts derived from the instruction list in OpcodeTable.h: mnemonic, operand
// layout, check class and base length, for all 512 opcode numbers.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/ByteOrder.h"
#include "machine/OpcodeTable.h"
#include "machine/SysCallTable.h"

namespace kx {

inline constexpr std::uint8_t kEscapeByte = 0x5A;
inline constexpr int kOpcodeCount = 512;

// What follows the opcode byte(s). Symbols: b byte, e signed jump distance, n unsigned 16-bit,
// d signed 16-bit, a 32-bit address, v 32-bit value.
enum class OperandLayout : std::uint8_t {
  None,
  B,
  E,
  N,
  D,
  A,
  V,
  Sys,      // selector byte [, second byte]; length from the selector table
  Card,     // b, n
  CpyR,     // a, k, k bytes
  CpyF,     // d, k, k bytes
  SwitchI,  // m, base (2 bytes), m targets
  SwitchL,  // m, base (4 bytes), m targets
  CaseI,    // m, m entries of key (2 bytes) and target
  CaseL,    // m, m entries of key (4 bytes) and target
  Frame,    // no operand bytes: the opcode fixes a frame offset
};

enum class CheckClass : std::uint8_t { Fast, Store, Full };

// Where execution goes on after an instruction (the Flow column of the instruction list).
enum class Flow : std::uint8_t { Next, Branch, Goto, Call, Return, Stop, Table };

// Bytes of one typed stack item (B I L F Q D S), 0 for another letter.
constexpr int StackItemSize(char c) {
  switch (c) {
    case 'B':
      return 1;
    case 'I':
      return 2;
    case 'L':
    case 'F':
      return 4;
    case 'Q':
    case 'D':
      return 8;
    case 'S':
      return 6;
    default:
      return 0;
  }
}

// Bytes of one side of a stack effect ("I x, I y"): the sum of its items, each a type letter
// standing alone as the first word of the item; -1 when the side holds "..".
constexpr int StackSideSize(std::string_view side) {
  if (side.find("..") != std::string_view::npos) return -1;
  int total = 0;
  while (!side.empty()) {
    const std::size_t comma = side.find(',');
    std::string_view item = side.substr(0, comma);
    side = comma == std::string_view::npos ? std::string_view() : side.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() == 1 || (item.size() > 1 && item[1] == ' ')) total += StackItemSize(item[0]);
  }
  return total;
}

// Net change of SP in bytes from a stack effect text: out - in; an empty text changes
// nothing; kNoFixedEffect for a text without an arrow or with a side of no fixed size.
inline constexpr std::int32_t kNoFixedEffect = INT32_MIN;
constexpr std::int32_t StackEffectOf(std::string_view stack) {
  const std::size_t arrow = stack.find("->");
  if (arrow == std::string_view::npos) return stack.empty() ? 0 : kNoFixedEffect;
  const int in = StackSideSize(stack.substr(0, arrow));
  const int out = StackSideSize(stack.substr(arrow + 2));
  if (in < 0 || out < 0) return kNoFixedEffect;
  return out - in;
}

struct OpcodeInfo {
  const char* mnemonic = nullptr;  // nullptr: no such opcode (0x145..0x17F)
  const char* stack = "";
  OperandLayout layout = OperandLayout::None;
  CheckClass check = CheckClass::Full;
  Flow flow = Flow::Next;
  std::uint8_t width = 0;   // bytes a load or store moves
  std::uint8_t length = 0;  // fixed part; SYSCALL, CPY and the jump tables add to it
  std::int32_t effect = 0;  // SP change from the stack text, or kNoFixedEffect
};

constexpr std::uint8_t OperandBytes(OperandLayout layout) {
  switch (layout) {
    case OperandLayout::None:
      return 0;
    case OperandLayout::B:
      return 1;
    case OperandLayout::E:
      return 1;
    case OperandLayout::N:
      return 2;
    case OperandLayout::D:
      return 2;
    case OperandLayout::A:
      return 4;
    case OperandLayout::V:
      return 4;
    case OperandLayout::Sys:
      return 1;
    case OperandLayout::Card:
      return 3;
    case OperandLayout::CpyR:
      return 5;
    case OperandLayout::CpyF:
      return 3;
    case OperandLayout::SwitchI:
      return 4;
    case OperandLayout::SwitchL:
      return 6;
    case OperandLayout::CaseI:
      return 2;
    case OperandLayout::CaseL:
      return 2;
    case OperandLayout::Frame:
      return 0;
  }
  return 0;
}

constexpr std::array<OpcodeInfo, kOpcodeCount> MakeOpcodeInfo() {
  std::array<OpcodeInfo, kOpcodeCount> table{};
#define KX_OPCODE_INFO(number, Handler, mnemonic, Layout, Check, Flow_, Width, stack)        \
  table[number] = OpcodeInfo{mnemonic,                                                       \
                             stack,                                                          \
                             OperandLayout::Layout,                                          \
                             CheckClass::Check,                                              \
                             Flow::Flow_,                                                    \
                             Width,                                                          \
                             static_cast<std::uint8_t>(((number) >= 0x100 ? 2 : 1) +         \
                                                       OperandBytes(OperandLayout::Layout)), \
                             StackEffectOf(stack)};
  KX_OPCODES(KX_OPCODE_INFO)
#undef KX_OPCODE_INFO
  return table;
}

inline constexpr std::array<OpcodeInfo, kOpcodeCount> kOpcodes = MakeOpcodeInfo();

// True for the opcode numbers that have a handler (all but the escape byte and 0x145..0x17F).
constexpr bool IsExecutable(int op) {
  return op >= 0 && op < kOpcodeCount && kOpcodes[op].mnemonic != nullptr && op != kEscapeByte;
}

// The entries of a jump table (SWITCHI, SWITCHL, CASEI, CASEL): the 16-bit entry count follows
// the opcode bytes, the entries follow the fixed part, each `entrySize` bytes long with its
// 4-byte target, after a key of `keySize` bytes in the keyed (CASE) tables; the indexed
// (SWITCH) tables have instead one base value of `keySize` bytes in the fixed part.
struct JumpTableShape {
  std::uint32_t entrySize = 0;
  std::uint32_t keySize = 0;  // CASE: the key before each target; SWITCH: the base value
  bool keyed = false;         // CASE
};
constexpr JumpTableShape JumpTable(OperandLayout layout) {
  switch (layout) {
    case OperandLayout::SwitchI:
      return {4, 2, false};
    case OperandLayout::SwitchL:
      return {4, 4, false};
    case OperandLayout::CaseI:
      return {6, 2, true};
    case OperandLayout::CaseL:
      return {8, 4, true};
    default:
      return {};
  }
}
constexpr bool IsJumpTable(OperandLayout layout) {
  return layout == OperandLayout::SwitchI || layout == OperandLayout::SwitchL ||
         layout == OperandLayout::CaseI || layout == OperandLayout::CaseL;
}

// Length in bytes of the instruction at code[at] with opcode op (IsExecutable, escape byte
// included for 0x100 and above): the fixed part from the table plus what its operands add:
// SYSCALL by its selector, the inline copies by their count, the jump tables by their
// entries. It reads no byte outside code: when a byte it needs lies past the end it returns
// the length known so far, which then runs past the end too, so at + length > code.size()
// tells every truncated instruction. A SYSCALL selector that always raises P-code error 19
// counts its two bytes.
inline std::uint64_t InstructionLength(std::span<const std::uint8_t> code, std::uint64_t at,
                                       int op) {
  const OpcodeInfo& info = kOpcodes[op];
  const std::uint64_t fixed = info.length;
  if (at > code.size() || fixed > code.size() - at) return fixed;
  const std::uint8_t* p = code.data() + at;
  switch (info.layout) {
    case OperandLayout::Sys: {
      const std::uint8_t length = kSysCallLength[p[1]];
      return length != 0 ? length : fixed;
    }
    case OperandLayout::CpyR:
    case OperandLayout::CpyF:
      return fixed + p[fixed - 1];  // the fixed part ends with the count of bytes that follow
    case OperandLayout::SwitchI:
    case OperandLayout::SwitchL:
    case OperandLayout::CaseI:
    case OperandLayout::CaseL: {
      const JumpTableShape table = JumpTable(info.layout);
      const std::uint32_t count = be::Load16(p + (op >= 0x100 ? 2 : 1));
      return fixed + std::uint64_t{table.entrySize} * count;
    }
    default:
      return fixed;
  }
}

// True for the instructions after which the next one is not the following one (next PC set by
// the handler).
constexpr bool Redirects(int op) { return kOpcodes[op].flow != Flow::Next; }

// Frame offset fixed by a short frame form (Layout Frame).
constexpr int FrameShortOffset(int op) {
  const int low = op & 0x0F;
  if (op & 0x10) return low;
  if (op >= 0x100) return low - 35;            // 8-byte forms: -35..-20
  return ((op & 0x20) ? low - 31 : low - 29);  // Long forms -31..-16, Integer -29..-14
}

// Opcode number of a mnemonic, or -1. Short frame forms and XNOP share one mnemonic for a
// family; FindOpcode returns the family's first number.
int FindOpcode(std::string_view mnemonic);

}  // namespace kx
