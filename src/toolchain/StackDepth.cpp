/*
 * Statically bounds stack use. StackEffect gives each instruction's net byte change, taken from
 * the opcode table except for a few opcodes whose effect depends on an operand. AnalyzeStackDepth
 * walks the code from the entry with a LIFO worklist of (address, depth) pairs: it follows
 * straight-line flow, continues jumps in place, and queues branch, call and jump-table targets. It
 * records the deepest depth seen at each address. Any undecodable instruction, unknown effect,
 * address past the code, negative depth, revisit at a greater depth or exhausted limit makes the
 * whole answer empty.
 */
#include "toolchain/StackDepth.h"

#include <map>
#include <vector>

#include "base/ByteOrder.h"
#include "machine/Opcodes.h"
#include "machine/SysCallTable.h"

namespace kx {

std::optional<std::int32_t> StackEffect(const Bytes& code, std::uint32_t at, int op) {
  const OpcodeInfo& info = kOpcodes[op];
  const std::uint32_t operand = at + (op >= 0x100 ? 2 : 1);
  auto word = [&](std::uint32_t offset) { return be::Load16(code.data() + operand + offset); };
  // These opcodes depend on operands: ADJSP a signed word, DUPN an unsigned word, ENTER 8 plus a
  // word. 0x06 takes one byte only when its operand byte is zero and is unknown otherwise. CARDCMD
  // is always unknown.
  switch (op) {
    case 0x01:
      return static_cast<std::int16_t>(word(0));  // ADJSP
    case 0x02:
      return word(0);  // DUPN
    case 0x46:
      return 8 + word(0);  // ENTER
    case 0x06:
      return code[operand] == 0 ? std::optional<std::int32_t>(-1) : std::nullopt;
    case 0x7F:
      return std::nullopt;  // CARDCMD
    default:
      break;
  }
  if (info.effect == kNoFixedEffect) return std::nullopt;
  return info.effect;
}

std::optional<std::uint32_t> AnalyzeStackDepth(const Bytes& code, std::uint32_t entry) {
  std::map<std::uint32_t, std::int64_t> seen;  // deepest depth at each address
  std::vector<std::pair<std::uint32_t, std::int64_t>> work{{entry, 0}};
  std::int64_t deepest = 0;
  std::size_t steps = 0;
  while (!work.empty()) {
    auto [at, depth] = work.back();
    work.pop_back();
    for (;;) {
      // One million steps and a depth of 2^24 bytes bound the walk. Running off the end of the
      // code also gives no answer.
      if (++steps > 1000000 || depth > (1 << 24) || at >= code.size()) return std::nullopt;
      auto it = seen.find(at);
      // An address already reached at the same or a greater depth adds nothing, so this path ends
      // there. Loops with a balanced stack therefore terminate.
      if (it != seen.end() && it->second >= depth) break;
      if (it != seen.end()) return std::nullopt;  // the same place reached deeper: a growing loop
      seen[at] = depth;
      int op = code[at];
      if (op == kEscapeByte) {
        if (at + 1 >= code.size()) return std::nullopt;
        op = 0x100 | code[at + 1];
      }
      if (!IsExecutable(op)) return std::nullopt;
      const OpcodeInfo& info = kOpcodes[op];
      const std::uint64_t length = InstructionLength(code, at, op);
      if (at + length > code.size()) return std::nullopt;
      // Return and Stop end the path without adding their own effect.
      if (info.flow == Flow::Return || info.flow == Flow::Stop) break;
      const std::uint32_t operand = at + (op >= 0x100 ? 2 : 1);
      if (info.flow == Flow::Call) {  // the callee runs 4 bytes deeper and returns to the next one
        work.push_back({be::Load32(code.data() + operand), depth + 4});
        // The call's own effect is not added, and the walk continues after it at the caller's
        // depth.
        deepest = std::max(deepest, depth + 4);
        at += length;
        continue;
      }
      const auto effect = StackEffect(code, at, op);
      if (!effect) return std::nullopt;
      depth += *effect;
      if (depth < 0) return std::nullopt;
      deepest = std::max(deepest, depth);
      const auto next = static_cast<std::uint32_t>(at + length);
      if (info.flow == Flow::Branch || info.flow == Flow::Goto) {
        // A short jump backwards past address 0 wraps to a huge address, which the range check at
        // the top then rejects.
        const std::uint32_t target =
            info.layout == OperandLayout::E
                ? at + 2 + static_cast<std::uint32_t>(static_cast<std::int8_t>(code[operand]))
                : be::Load32(code.data() + operand);
        if (info.flow == Flow::Goto) {
          at = target;
          continue;
        }
        work.push_back({target, depth});
      } else if (info.flow == Flow::Table) {  // the whole table lies in the code (length)
        const JumpTableShape table = JumpTable(info.layout);
        // In keyed tables each target follows its key; otherwise entries are bare targets. The
        // entries run from the end of the fixed part to the end of the instruction, and the walk
        // then continues after the table.
        const std::uint32_t target = (table.keyed ? table.keySize : 0);
        for (std::uint32_t entry = at + info.length; entry < next; entry += table.entrySize)
          work.push_back({be::Load32(code.data() + entry + target), depth});
        at = next;
        continue;
      }
      at = next;
    }
  }
  return static_cast<std::uint32_t>(deepest);
}

}  // namespace kx
