// Lists a bundle as assembly that the assembler turns back into the same bundle.
#include <cstdio>
#include <span>
#include <string>

#include "base/ByteOrder.h"
#include "machine/Opcodes.h"
#include "machine/SysCallTable.h"
#include "toolchain/Assembler.h"

namespace kx {
namespace {

std::string Hex(std::uint64_t v, int digits = 0) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buffer;
}

void ByteLines(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 16) {
    out += "    .byte ";
    for (std::size_t j = i; j < bytes.size() && j < i + 16; ++j) {
      if (j != i) out += ", ";
      out += Hex(bytes[j], 2);
    }
    out += "\n";
  }
}

void RawResource(std::string& out, const std::string& name, const Bytes& data) {
  out += ".resource " + name + "\n";
  ByteLines(out, data);
}

// The instruction at `at` as text and its length; empty text when the bytes there do not form
// a whole instruction inside the code.
std::pair<std::string, std::uint32_t> Instruction(const Bytes& code, std::uint32_t at) {
  const std::size_t end = code.size();
  int op = code[at];
  if (op == kEscapeByte) {
    if (at + 1 >= end) return {"", 0};
    op = 0x100 | code[at + 1];
  }
  if (!IsExecutable(op)) return {"", 0};
  const OpcodeInfo& info = kOpcodes[op];
  const std::uint64_t length = InstructionLength(code, at, op);
  if (at + length > end) return {"", 0};
  const std::uint32_t operand = at + (op >= 0x100 ? 2 : 1);
  const std::uint8_t* p = code.data() + operand;
  std::string text = info.mnemonic;
  auto add = [&text](const std::string& s) {
    text += text.find(' ') == std::string::npos ? " " : ", ";
    text += s;
  };
  auto addBytes = [&](std::uint32_t from, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) add(Hex(code[from + i], 2));
  };
  switch (info.layout) {
    case OperandLayout::None:
      break;
    case OperandLayout::Frame:
      add(std::string(info.mnemonic) == "XNOP" ? Hex(op & 0xFF, 2)
                                               : std::to_string(FrameShortOffset(op)));
      break;
    case OperandLayout::B:
      add(std::to_string(p[0]));
      break;
    case OperandLayout::E:
      add(Hex(static_cast<std::uint32_t>(at + 2 + static_cast<std::int8_t>(p[0])), 4));
      break;
    case OperandLayout::N:
      add(std::to_string(be::Load16(p)));
      break;
    case OperandLayout::D:
      add(std::to_string(static_cast<std::int16_t>(be::Load16(p))));
      break;
    case OperandLayout::A:
    case OperandLayout::V:
      add(Hex(be::Load32(p), 8));
      break;
    case OperandLayout::Sys: {
      const char* name = SysCallName(p[0]);
      add(name != nullptr ? std::string(name) : Hex(p[0], 2));
      if (length == 3) add(std::to_string(p[1]));
      break;
    }
    case OperandLayout::Card:
      add(Hex(p[0], 2));
      add(std::to_string(be::Load16(p + 1)));
      break;
    case OperandLayout::CpyR:
    case OperandLayout::CpyF: {
      const std::uint32_t k = code[at + info.length - 1];
      add(info.layout == OperandLayout::CpyR
              ? Hex(be::Load32(p), 8)
              : std::to_string(static_cast<std::int16_t>(be::Load16(p))));
      addBytes(at + info.length, k);
      break;
    }
    case OperandLayout::SwitchI:
    case OperandLayout::SwitchL: {
      const std::uint32_t count = be::Load16(p);
      const bool isI = info.layout == OperandLayout::SwitchI;
      add(std::to_string(isI ? static_cast<std::int16_t>(be::Load16(p + 2))
                             : static_cast<std::int32_t>(be::Load32(p + 2))));
      const std::uint8_t* targets = p + (isI ? 4 : 6);
      for (std::uint32_t i = 0; i < count; ++i) add(Hex(be::Load32(targets + 4 * i), 4));
      break;
    }
    case OperandLayout::CaseI:
    case OperandLayout::CaseL: {
      const std::uint32_t count = be::Load16(p);
      const bool isI = info.layout == OperandLayout::CaseI;
      const std::uint32_t entry = JumpTable(info.layout).entrySize;
      std::int64_t previous = INT64_MIN;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = p + 2 + entry * i;
        const std::int64_t key = isI ? static_cast<std::int16_t>(be::Load16(e))
                                     : static_cast<std::int32_t>(be::Load32(e));
        if (key <= previous) return {"", 0};  // the assembler only writes ascending keys
        previous = key;
        add(std::to_string(key));
        add(Hex(be::Load32(e + (isI ? 2 : 4)), 4));
      }
      break;
    }
  }
  return {text, static_cast<std::uint32_t>(length)};
}

bool Region(std::string& out, const char* directive, const Bytes& r) {
  // Header, then blocks that fill the resource exactly.
  if (r.size() < 12) return false;
  const std::uint32_t count = le::Load32(r.data() + 8);
  std::size_t pos = 12;
  std::string text = std::string(directive) + " " + Hex(le::Load32(r.data()), 4) + ", " +
                     Hex(le::Load32(r.data() + 4), 4) + "\n";
  for (std::uint32_t i = 0; i < count; ++i) {
    if (r.size() - pos < 8) return false;
    const std::uint32_t address = le::Load32(r.data() + pos);
    const std::uint32_t length = le::Load32(r.data() + pos + 4);
    pos += 8;
    if (length > r.size() - pos) return false;
    text += ".block " + Hex(address, 4) + "\n";
    ByteLines(text, std::span(r.data() + pos, length));
    pos += length;
  }
  if (pos != r.size()) return false;
  out += text;
  return true;
}

}  // namespace

std::string Disassemble(const Bundle& bundle) {
  std::string out = "; Terminal program\n";
  static const Bytes kEmpty;
  auto find = [&bundle](const char* name) -> const Bytes* { return bundle.Find(name); };

  const Bytes* vers = find("VERS");
  if (vers != nullptr && vers->size() == 4) {
    out += ".vers " + std::to_string((*vers)[0]) + ", " + std::to_string((*vers)[1]) + ", " +
           std::to_string((*vers)[2]) + ", " + std::to_string((*vers)[3]) + "\n";
  } else {
    RawResource(out, "VERS", vers ? *vers : kEmpty);
  }

  const Bytes* vmtp = find("VMTP");
  if (vmtp != nullptr && (vmtp->size() == 6 || vmtp->size() == 8) && (*vmtp)[0] == 0 &&
      (*vmtp)[1] == 0) {
    out += ".memory " + Hex(le::Load32(vmtp->data() + 2)) + "\n";
    if (vmtp->size() == 8)
      out += ".console " + std::to_string((*vmtp)[6]) + ", " + std::to_string((*vmtp)[7]) + "\n";
  } else {
    RawResource(out, "VMTP", vmtp ? *vmtp : kEmpty);
  }

  const Bytes* code = find("CODE");
  if (code != nullptr && code->size() >= 4) {
    out += ".entry " + Hex(le::Load32(code->data()), 4) + "\n.code\n";
    const Bytes body(code->begin() + 4, code->end());
    for (std::uint32_t at = 0; at < body.size();) {
      auto [text, length] = Instruction(body, at);
      char address[16];
      std::snprintf(address, sizeof address, "%04X", at);
      if (text.empty()) {
        text = ".byte " + Hex(body[at], 2);
        length = 1;
      }
      out += "    " + text;
      out += std::string(text.size() < 40 ? 40 - text.size() : 1, ' ') + "; " + address + "\n";
      at += length;
    }
  } else {
    RawResource(out, "CODE", code ? *code : kEmpty);
  }

  for (const char* name : {"DATA", "EEPR"}) {
    const Bytes* r = find(name);
    const char* directive = std::string(name) == "DATA" ? ".data" : ".eepr";
    if (r == nullptr || !Region(out, directive, *r)) RawResource(out, name, r ? *r : kEmpty);
  }
  for (const auto& [name, data] : bundle.Resources()) {
    if (name != "VERS" && name != "VMTP" && name != "CODE" && name != "DATA" && name != "EEPR")
      RawResource(out, name, data);
  }
  return out;
}

}  // namespace kx
