// Lists a bundle as assembly that the assembler turns back into the same bundle.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "base/ByteOrder.h"
#include "machine/Opcodes.h"
#include "machine/SysCallTable.h"
#include "toolchain/Assembler.h"

namespace kx {
namespace {

// Formats v as uppercase hex with a 0x prefix, zero-padded to at least `digits` digits; the
// default of 0 adds no padding. For example, Hex(0x27, 4) gives "0x0027".
std::string Hex(std::uint64_t v, int digits = 0) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buffer;
}

// Writes the bytes as indented .byte lines of at most 16 values each. For example, 20 bytes give
// one line of 16 and one line of 4, and an empty span writes nothing.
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

// A resource name as the assembler reads it: a plain word, else quoted with escapes.
std::string Name(const std::string& name) {
  // A name is plain only if it is non-empty and every character is alphanumeric, '_', '.', '$' or
  // '@'. An empty name therefore comes out as "".
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' ||
           c == '@';
  });
  if (plain) return name;
  std::string out = "\"";
  for (const char c : name) {
    // The cast to unsigned char keeps bytes of 0x80 and above from turning negative, both in the
    // isalnum test above and in the \x escape below.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An empty resource yields only the .resource line, with no .byte lines.
void RawResource(std::string& out, const std::string& name, const Bytes& data) {
  out += ".resource " + Name(name) + "\n";
  ByteLines(out, data);
}

// The instruction at `at` as text and its length; empty text when the bytes there do not form
// a whole instruction inside the code.
std::pair<std::string, std::uint32_t> Instruction(const Bytes& code, std::uint32_t at) {
  const std::size_t end = code.size();
  int op = code[at];
  // An escape byte makes a two-byte opcode in the range 0x100 to 0x1FF, which indexes the same
  // kOpcodes table. An escape in the last byte of the code cannot be decoded.
  if (op == kEscapeByte) {
    if (at + 1 >= end) return {"", 0};
    op = 0x100 | code[at + 1];
  }
  if (!IsExecutable(op)) return {"", 0};
  const OpcodeInfo& info = kOpcodes[op];
  // InstructionLength is given the code bytes, so it can count operand data that trails the
  // instruction. Checking the whole length against the end before p is read keeps every operand
  // read below inside the code.
  const std::uint64_t length = InstructionLength(code, at, op);
  if (at + length > end) return {"", 0};
  // Operands start after the one or two opcode bytes.
  const std::uint32_t operand = at + (op >= 0x100 ? 2 : 1);
  const std::uint8_t* p = code.data() + operand;
  std::string text = info.mnemonic;
  // The first operand is separated from the mnemonic by a space and later operands by ", ". This
  // relies on mnemonics containing no space: "JZ" becomes "JZ 0x0010", and a second operand adds
  // ", 3".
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
      // Short frame forms carry their offset in the opcode itself, which FrameShortOffset
      // extracts. XNOP instead prints its second opcode byte, the operand the assembler expects
      // for it.
      add(std::string(info.mnemonic) == "XNOP" ? Hex(op & 0xFF, 2)
                                               : std::to_string(FrameShortOffset(op)));
      break;
    case OperandLayout::B:
      add(std::to_string(p[0]));
      break;
    case OperandLayout::E: {
      // A short jump back from the first bytes lands before address 0: written negative.
      const std::int64_t target = std::int64_t{at} + 2 + static_cast<std::int8_t>(p[0]);
      if (target < 0) {
        std::string text = "-";  // appended, not prefixed: GCC 12 at -O3 warns falsely on that
        text += Hex(static_cast<std::uint64_t>(-target), 4);
        add(text);
      } else {
        add(Hex(target, 4));
      }
      break;
    }
    case OperandLayout::N:
      add(std::to_string(be::Load16(p)));
      break;
    case OperandLayout::D:
      // D is the signed reading of the same 16 bits that N prints unsigned.
      add(std::to_string(static_cast<std::int16_t>(be::Load16(p))));
      break;
    case OperandLayout::A:
    case OperandLayout::V:
      add(Hex(be::Load32(p), 8));
      break;
    case OperandLayout::Sys: {
      // The selector is printed by name when the system-call table knows it and in hex otherwise.
      // The second byte is printed only when the instruction is three bytes long.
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
      // The last byte of the fixed part holds the count of data bytes that follow. They are listed
      // after the 32-bit address (CpyR) or the signed 16-bit frame offset (CpyF).
      const std::uint32_t k = code[at + info.length - 1];
      add(info.layout == OperandLayout::CpyR
              ? Hex(be::Load32(p), 8)
              : std::to_string(static_cast<std::int16_t>(be::Load16(p))));
      addBytes(at + info.length, k);
      break;
    }
    case OperandLayout::SwitchI:
    case OperandLayout::SwitchL: {
      // Layout: a 16-bit count, then the base (signed 16-bit for SwitchI, signed 32-bit for
      // SwitchL), then count 32-bit targets. The targets therefore start at p+4 or p+6.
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
      // Starting at INT64_MIN lets any first key pass. A repeated or descending key rejects the
      // whole instruction, so its bytes fall back to .byte lines that reassemble unchanged.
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

// The layout a region resource declares, when it has the structured form.
std::optional<ImageLayout::Region> RegionLayout(const Bytes& r) {
  // Little-endian layout: start, length and block count in 12 bytes, then each block as address
  // and length followed by its data. The blocks must fill the resource exactly, so one 3-byte
  // block needs 12 + 8 + 3 = 23 bytes. Bounds are tested as r.size() - pos, which pos never
  // exceeds, so the sums cannot overflow.
  if (r.size() < 12) return std::nullopt;
  ImageLayout::Region region{{le::Load32(r.data()), le::Load32(r.data() + 4), 0}, {}};
  const std::uint32_t count = le::Load32(r.data() + 8);
  std::size_t pos = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (r.size() - pos < 8) return std::nullopt;
    const std::uint32_t length = le::Load32(r.data() + pos + 4);
    region.blocks.push_back({le::Load32(r.data() + pos), length, 0});
    pos += 8;
    if (length > r.size() - pos) return std::nullopt;
    pos += length;
  }
  if (pos != r.size()) return std::nullopt;
  return region;
}

// Walks the same layout as RegionLayout, but builds the text locally and appends it to out only
// once the whole resource has parsed. A failure therefore leaves out unchanged.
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
  // These are the resources the directives can state, in the order the assembler writes them by
  // default.
  static constexpr const char* kStandard[] = {"VERS", "VMTP", "CODE", "DATA", "EEPR"};
  const Bytes* vers = bundle.Find("VERS");
  const Bytes* vmtp = bundle.Find("VMTP");
  const Bytes* code = bundle.Find("CODE");
  const Bytes* data = bundle.Find("DATA");
  const Bytes* eepr = bundle.Find("EEPR");

  // Which standard resources the directives can state; the others are listed raw.
  const bool versForm = vers != nullptr && vers->size() == 4;
  // VMTP qualifies for the directive form only if it is 6 or 8 bytes long with two zero leading
  // bytes. The memory size is a little-endian word at offset 2, and the console width and height
  // sit at offsets 6 and 7. This flag is not const because the fallback below may clear it.
  bool vmtpForm = vmtp != nullptr && (vmtp->size() == 6 || vmtp->size() == 8) && (*vmtp)[0] == 0 &&
                  (*vmtp)[1] == 0;
  // The first 4 bytes of CODE are the little-endian entry address.
  const bool codeForm = code != nullptr && code->size() >= 4;
  const std::optional<ImageLayout::Region> dataRegion =
      data != nullptr ? RegionLayout(*data) : std::nullopt;
  const std::optional<ImageLayout::Region> eeprRegion =
      eepr != nullptr ? RegionLayout(*eepr) : std::nullopt;
  bool dataForm = dataRegion.has_value(), eeprForm = eeprRegion.has_value();
  // An inconsistent layout, which the assembler refuses, goes raw piece by piece until the
  // rest is consistent.
  auto problem = [&] {
    ImageLayout layout;
    if (vmtpForm) layout.memory = ImageLayout::Piece{0, le::Load32(vmtp->data() + 2), 0};
    if (codeForm) layout.code = ImageLayout::Piece{0, code->size() - 4, 0};
    if (dataForm) layout.data = dataRegion;
    if (eeprForm) layout.eepr = eeprRegion;
    return FindLayoutProblem(layout).has_value();
  };
  // Each step tries a weaker set of directive forms until the layout has no problem. Step 0 keeps
  // only EEPR as a region, step 1 only DATA, step 2 neither, and step 3 also drops .memory. Code
  // always keeps its directive form.
  if (problem()) {
    const bool data0 = dataForm, eepr0 = eeprForm;
    for (int step = 0; step < 4 && problem(); ++step) {
      dataForm = data0 && step == 1;
      eeprForm = eepr0 && step == 0;
      if (step == 3) vmtpForm = false;
    }
  }

  // The assembler skips this line as a comment.
  std::string out = "; Terminal program\n";
  // The resource order, when it is not the one the assembler writes by default.
  const auto& resources = bundle.Resources();
  // .bundle is written whenever the first five names are not exactly the standard ones in order.
  // This includes every bundle with fewer than five resources, and the line then lists all names.
  bool defaultOrder = resources.size() >= 5;
  for (std::size_t i = 0; defaultOrder && i < 5; ++i)
    defaultOrder = resources[i].first == kStandard[i];
  if (!defaultOrder) {
    out += ".bundle";
    for (std::size_t i = 0; i < resources.size(); ++i)
      out += (i == 0 ? " " : ", ") + Name(resources[i].first);
    out += "\n";
  }

  if (versForm) {
    out += ".vers " + std::to_string((*vers)[0]) + ", " + std::to_string((*vers)[1]) + ", " +
           std::to_string((*vers)[2]) + ", " + std::to_string((*vers)[3]) + "\n";
  } else if (vers != nullptr) {
    RawResource(out, "VERS", *vers);
  }

  if (vmtpForm) {
    out += ".memory " + Hex(le::Load32(vmtp->data() + 2)) + "\n";
    if (vmtp->size() == 8)
      out += ".console " + std::to_string((*vmtp)[6]) + ", " + std::to_string((*vmtp)[7]) + "\n";
  } else if (vmtp != nullptr) {
    RawResource(out, "VMTP", *vmtp);
  }

  if (codeForm) {
    out += ".entry " + Hex(le::Load32(code->data()), 4) + "\n.code\n";
    // The 4-byte entry header is dropped so that listing addresses and jump targets count from 0,
    // like .code.
    const Bytes body(code->begin() + 4, code->end());
    for (std::uint32_t at = 0; at < body.size();) {
      auto [text, length] = Instruction(body, at);
      char address[16];
      std::snprintf(address, sizeof address, "%04X", at);
      // A byte that does not start a whole instruction is written alone, and decoding resumes at
      // the next byte.
      if (text.empty()) {
        text = ".byte " + Hex(body[at], 2);
        length = 1;
      }
      out += "    " + text;
      // Text is padded to column 40 before the address comment, for example 30 spaces after a
      // 10-character instruction, with at least one space after longer text.
      out += std::string(text.size() < 40 ? 40 - text.size() : 1, ' ') + "; " + address + "\n";
      at += length;
    }
  } else if (code != nullptr) {
    RawResource(out, "CODE", *code);
  }

  if (dataForm) {
    // The result is not needed here, because dataForm means RegionLayout has already parsed these
    // same bytes.
    Region(out, ".data", *data);
  } else if (data != nullptr) {
    RawResource(out, "DATA", *data);
  }
  if (eeprForm) {
    Region(out, ".eepr", *eepr);
  } else if (eepr != nullptr) {
    RawResource(out, "EEPR", *eepr);
  }
  // Non-standard resources follow as raw resources, in bundle order.
  for (const auto& [name, bytes] : resources) {
    if (std::find(std::begin(kStandard), std::end(kStandard), name) == std::end(kStandard))
      RawResource(out, name, bytes);
  }
  return out;
}

}  // namespace kx
