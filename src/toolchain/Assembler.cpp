/*
 * A two-pass assembler that turns text source into a resource bundle. Each pass runs every line
 * through Statement, which records labels and sends the rest either to Directive or to
 * Instruction. These write bytes through Emit into the current section: code, a data or EEPROM
 * block, or a named raw resource. Pass 1 records label addresses and tolerates unknown symbols and
 * out-of-range values. Pass 2 starts again from empty output with the labels kept and checks every
 * value. Finish then builds the bundle and the stack-depth result from the pass-2 state.
 */
#include "toolchain/Assembler.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "machine/Opcodes.h"
#include "machine/SysCallTable.h"
#include "machine/SystemArea.h"
#include "toolchain/StackDepth.h"

namespace kx {
namespace {

// A run of bytes that starts at a given address within a data or EEPROM region.
struct Block {
  std::uint32_t address = 0;
  Bytes bytes;
};

// A .data or .eepr region: its declared start and length, plus the blocks given in it, in source
// order.
struct Region {
  bool present = false;
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  std::vector<Block> blocks;
};

enum class Section { None, Code, Data, Eepr, Raw };

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Splits operands at commas outside quotes.
std::vector<std::string> SplitOperands(std::string_view text) {
  // Example: "\"a,b\", 3" gives two operands, "\"a,b\"" and "3". An empty text gives none, and
  // "x," gives "x" and an empty operand.
  std::vector<std::string> out;
  std::string current;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      current += c;
      // Inside quotes a backslash keeps the following character, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      current += c;
    } else if (c == ',') {
      out.push_back(Trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!Trim(current).empty() || !out.empty()) out.push_back(Trim(current));
  return out;
}

// Removes a ';' comment outside quotes.
std::string StripComment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      // Skipping the character after a backslash keeps an escaped quote from closing the string,
      // so a ';' after it is not taken as a comment.
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';') {
      return std::string(line.substr(0, i));
    }
  }
  return std::string(line);
}

bool IsSymbolChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' ||
         c == '@';
}

class Assembler {
 public:
  explicit Assembler(std::string_view source) : source_(source) {
// Each system variable becomes a symbol "$" plus its name whose value is its offset; Symbol adds
// the data start to it.
#define KX_SYSVAR_SYMBOL(Name, offset, size) sysOffsets_["$" #Name] = offset;
    KX_SYSTEM_VARIABLES(KX_SYSVAR_SYMBOL)
#undef KX_SYSVAR_SYMBOL
  }

  Assembly Run() {
    // Both passes run over the whole source; labels_ is the only per-pass table that Reset does
    // not clear, so pass 2 resolves forward references with pass-1 addresses.
    for (pass_ = 1; pass_ <= 2; ++pass_) {
      Reset();
      int lineNumber = 0;
      std::size_t pos = 0;
      // The <= makes the text after the last newline a line of its own, even when it is empty, so
      // line numbers in errors stay 1-based and match the source.
      while (pos <= source_.size()) {
        std::size_t end = source_.find('\n', pos);
        if (end == std::string_view::npos) end = source_.size();
        ++lineNumber;
        line_ = lineNumber;
        Statement(StripComment(source_.substr(pos, end - pos)));
        pos = end + 1;
      }
    }
    return Finish();
  }

 private:
  [[noreturn]] void Fail(const std::string& message) const { throw AssemblyError(line_, message); }

  // Puts the output and the section state back to their starting values so that pass 2 emits from
  // scratch. It does not touch labels_ or dataStartSeen_.
  void Reset() {
    section_ = Section::None;
    code_.clear();
    data_ = Region{};
    eepr_ = Region{};
    raw_.clear();
    rawOrder_.clear();
    currentRaw_.clear();
    vers_ = {8, 39, 8, 5};
    memorySize_.reset();
    consoleW_ = consoleH_ = -1;
    entry_ = 0;
    // Because equs_ is cleared, an .equ name is known in pass 2 only after its .equ line. A use
    // that comes before it fails unless the name is also a label.
    equs_.clear();
  }

  // ---- Expressions ---------------------------------------------------------------------------
  std::int64_t Value(const std::string& text) {
    std::string s = Trim(text);
    if (s.empty()) Fail("missing value");
    std::int64_t total = 0;
    std::size_t i = 0;
    int sign = 1;
    // A unary sign toggles, while a binary operator sets the sign. Example: "5 - -3": 5 is added,
    // the first '-' sets sign to -1, the second toggles it to 1, and 3 is added, giving 8.
    bool expectTerm = true;
    while (i < s.size()) {
      const char c = s[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (expectTerm && (c == '-' || c == '+')) {
        if (c == '-') sign = -sign;
        ++i;
      } else if (expectTerm) {
        std::size_t j = i;
        std::int64_t term;
        if (c == '\'') {
          // A character literal is exactly one character between apostrophes, with no escapes; 'A'
          // adds 65.
          if (i + 2 >= s.size() || s[i + 2] != '\'') Fail("bad character literal " + s);
          term = static_cast<unsigned char>(s[i + 1]);
          j = i + 3;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
          while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
          term = Number(s.substr(i, j - i));
        } else if (IsSymbolChar(c)) {
          while (j < s.size() && IsSymbolChar(s[j])) ++j;
          term = Symbol(s.substr(i, j - i));
        } else {
          Fail("unexpected '" + std::string(1, c) + "' in " + s);
        }
        total += sign * term;
        sign = 1;
        expectTerm = false;
        i = j;
      } else if (c == '+' || c == '-') {
        sign = c == '-' ? -1 : 1;
        expectTerm = true;
        ++i;
      } else {
        Fail("unexpected '" + std::string(1, c) + "' in " + s);
      }
    }
    if (expectTerm) Fail("incomplete expression " + s);
    return total;
  }

  std::int64_t Number(const std::string& s) {
    errno = 0;
    char* end = nullptr;
    // Only a prefix with at least one digit after it counts as hex. "0x" alone is read as decimal
    // and fails, because parsing stops at the 'x'.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const unsigned long long v =
        std::strtoull(hex ? s.c_str() + 2 : s.c_str(), &end, hex ? 16 : 10);
    if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFFFFFFFFFull) Fail("bad number " + s);
    return static_cast<std::int64_t>(v);
  }

  std::int64_t Symbol(const std::string& name) {
    if (auto it = equs_.find(name); it != equs_.end()) return it->second;
    if (auto it = labels_.find(name); it != labels_.end()) return it->second;
    // Before .data in a pass, DATA gives the start remembered from the previous pass, or 0 in pass
    // 1.
    if (name == "DATA") return data_.present ? data_.start : dataStartSeen_;
    if (auto it = sysOffsets_.find(name); it != sysOffsets_.end())
      return (data_.present ? data_.start : dataStartSeen_) + it->second;
    // In pass 1 an unknown name is taken as 0 so that forward references can be assembled; pass 2
    // fails on it.
    if (pass_ == 1) return 0;
    Fail("unknown symbol " + name);
  }

  std::int64_t Ranged(const std::string& text, std::int64_t lo, std::int64_t hi, const char* what) {
    const std::int64_t v = Value(text);
    // Range checks wait for pass 2, because a pass-1 value may come from a name taken as 0.
    if (pass_ == 2 && (v < lo || v > hi)) Fail(std::string(what) + " out of range: " + text);
    return v;
  }

  // ---- Output --------------------------------------------------------------------------------
  Bytes& Out() {
    switch (section_) {
      case Section::Code:
        return code_;
      case Section::Data:
      case Section::Eepr: {
        Region& r = section_ == Section::Data ? data_ : eepr_;
        // Data and EEPROM bytes always go into the latest .block; a region without a block has
        // nowhere to put them.
        if (r.blocks.empty()) Fail(".block needed before data");
        return r.blocks.back().bytes;
      }
      case Section::Raw:
        // operator[] creates the named resource if it does not yet exist; .resource has already
        // created it.
        return raw_[currentRaw_];
      case Section::None:
        break;
    }
    Fail("no section (.code, .data, .eepr or .resource) for this line");
  }
  std::uint32_t Here() {
    switch (section_) {
      case Section::Code:
        return static_cast<std::uint32_t>(code_.size());
      case Section::Data:
      case Section::Eepr: {
        Region& r = section_ == Section::Data ? data_ : eepr_;
        if (r.blocks.empty()) Fail("label outside a .block");
        // A label in a region is the absolute address that follows the last byte emitted into the
        // current block.
        return r.blocks.back().address + static_cast<std::uint32_t>(r.blocks.back().bytes.size());
      }
      default:
        Fail("label outside .code or a .block");
    }
  }
  void Emit(std::uint64_t v, int bytes) {
    Bytes& out = Out();
    // Values are written most significant byte first and truncated to the given width; for
    // example, Emit(0x1234, 2) emits 0x12 and then 0x34.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Bytes of a "string" operand (backslash escapes \n \t \\ \" \xHH) or of one value.
  void EmitBytes(const std::string& operand) {
    if (!operand.empty() && operand[0] == '"') {
      if (operand.size() < 2 || operand.back() != '"') Fail("unterminated string " + operand);
      for (std::size_t i = 1; i + 1 < operand.size(); ++i) {
        char c = operand[i];
        // An escape needs at least one character after it before the closing quote; a backslash in
        // that last place is emitted as itself.
        if (c == '\\' && i + 2 < operand.size()) {
          const char e = operand[++i];
          if (e == 'n')
            c = '\n';
          else if (e == 't')
            c = '\t';
          else if (e == '0')
            c = '\0';
          else if (e == 'x' && i + 2 < operand.size()) {
            // \xHH takes exactly the next two characters as hex, and only when both come before
            // the closing quote.
            c = static_cast<char>(std::stoi(operand.substr(i + 1, 2), nullptr, 16));
            i += 2;
          } else
            c = e;
        }
        Out().push_back(static_cast<std::uint8_t>(c));
      }
    } else {
      // A non-string operand is a single byte; -1 and 255 both emit 0xFF.
      Emit(static_cast<std::uint64_t>(Ranged(operand, -128, 255, "byte")), 1);
    }
  }

  // ---- Statements ----------------------------------------------------------------------------
  void Statement(std::string text) {
    text = Trim(text);
    // Labels: "name:" at the start.
    for (;;) {
      std::size_t i = 0;
      while (i < text.size() && IsSymbolChar(text[i])) ++i;
      // Several labels may start one line, as in "a: b: nop". A symbol not followed directly by
      // ':' ends the label scan.
      if (i == 0 || i >= text.size() || text[i] != ':') break;
      const std::string name = text.substr(0, i);
      const std::uint32_t here = Here();
      if (pass_ == 1) {
        // Duplicates are checked only in pass 1, because pass 2 meets every label again with
        // labels_ still filled.
        if (labels_.count(name)) Fail("label defined twice: " + name);
        labels_[name] = here;
      }
      text = Trim(text.substr(i + 1));
    }
    if (text.empty()) return;
    std::size_t split = 0;
    while (split < text.size() && !std::isspace(static_cast<unsigned char>(text[split]))) ++split;
    const std::string word = text.substr(0, split);
    const std::vector<std::string> operands = SplitOperands(text.substr(split));
    // Directives are matched without regard to case; mnemonics are upper-cased by Instruction.
    if (word[0] == '.') {
      Directive(Upper(word), operands);
    } else {
      Instruction(word, operands);
    }
  }

  void Need(const std::vector<std::string>& ops, std::size_t n, const std::string& what) {
    if (ops.size() != n) Fail(what + " takes " + std::to_string(n) + " operand(s)");
  }

  void Directive(const std::string& word, const std::vector<std::string>& ops) {
    if (word == ".VERS") {
      Need(ops, 4, word);
      for (int i = 0; i < 4; ++i)
        vers_[i] = static_cast<std::uint8_t>(Ranged(ops[i], 0, 255, "version"));
    } else if (word == ".MEMORY") {
      Need(ops, 1, word);
      // VMTP cannot be built without this value, so StructuredResource fails when it is missing.
      memorySize_ = static_cast<std::uint32_t>(Ranged(ops[0], 0, 0xFFFFFFFF, "memory size"));
    } else if (word == ".CONSOLE") {
      Need(ops, 2, word);
      consoleW_ = static_cast<int>(Ranged(ops[0], 0, 255, "width"));
      consoleH_ = static_cast<int>(Ranged(ops[1], 0, 255, "height"));
    } else if (word == ".ENTRY") {
      Need(ops, 1, word);
      entry_ = static_cast<std::uint32_t>(Ranged(ops[0], 0, 0xFFFFFFFF, "entry"));
    } else if (word == ".EQU") {
      Need(ops, 2, word);
      equs_[ops[0]] = Value(ops[1]);
    } else if (word == ".CODE") {
      Need(ops, 0, word);
      section_ = Section::Code;
    } else if (word == ".DATA" || word == ".EEPR") {
      Need(ops, 2, word);
      Region& r = word == ".DATA" ? data_ : eepr_;
      // present is reset at the start of each pass, so this catches a second .data or .eepr within
      // one pass.
      if (r.present) Fail(word + " given twice");
      r.present = true;
      r.start = static_cast<std::uint32_t>(Ranged(ops[0], 0, 0xFFFFFFFF, "region start"));
      r.length = static_cast<std::uint32_t>(Ranged(ops[1], 0, 0xFFFFFFFF, "region length"));
      // Remembered across passes, so DATA and the $ symbols used before .data in pass 2 get the
      // true start.
      if (word == ".DATA") dataStartSeen_ = r.start;
      section_ = word == ".DATA" ? Section::Data : Section::Eepr;
    } else if (word == ".BLOCK") {
      Need(ops, 1, word);
      if (section_ != Section::Data && section_ != Section::Eepr)
        Fail(".block outside .data or .eepr");
      Region& r = section_ == Section::Data ? data_ : eepr_;
      // Block addresses are absolute, and the bytes that follow go into this block until the next
      // .block.
      r.blocks.push_back(
          {static_cast<std::uint32_t>(Ranged(ops[0], 0, 0xFFFFFFFF, "block address")), {}});
    } else if (word == ".RESOURCE") {
      Need(ops, 1, word);
      currentRaw_ = ops[0];
      // rawOrder_ keeps the first-appearance order of the names; naming a resource again appends
      // to the bytes it already has.
      if (std::find(rawOrder_.begin(), rawOrder_.end(), ops[0]) == rawOrder_.end())
        rawOrder_.push_back(ops[0]);
      raw_[currentRaw_];
      section_ = Section::Raw;
    } else if (word == ".BYTE") {
      for (const auto& op : ops) EmitBytes(op);
    } else if (word == ".WORD") {
      for (const auto& op : ops)
        Emit(static_cast<std::uint64_t>(Ranged(op, -32768, 65535, "word")), 2);
    } else if (word == ".LONG") {
      for (const auto& op : ops)
        Emit(static_cast<std::uint64_t>(Ranged(op, INT32_MIN, UINT32_MAX, "long")), 4);
    } else if (word == ".QUAD") {
      for (const auto& op : ops) Emit(static_cast<std::uint64_t>(Value(op)), 8);
    } else if (word == ".SPACE") {
      Need(ops, 1, word);
      const std::int64_t n = Value(ops[0]);
      // Limits the zero fill to 2^26 bytes.
      if (n < 0 || n > (1 << 26)) Fail(".space out of range");
      Out().insert(Out().end(), static_cast<std::size_t>(n), 0);
    } else {
      Fail("unknown directive " + word);
    }
  }

  // Opcode of a short frame form or XNOP for its operand.
  int FamilyMember(const std::string& mnemonic, std::int64_t operand) {
    // Looks among executable opcodes that share the mnemonic for the one whose short frame offset
    // equals the operand, or, for XNOP, whose low byte equals it.
    for (int op = 0; op < kOpcodeCount; ++op) {
      if (!IsExecutable(op) || strcasecmp(kOpcodes[op].mnemonic, mnemonic.c_str()) != 0) continue;
      if (mnemonic == "XNOP" ? (op & 0xFF) == operand : FrameShortOffset(op) == operand) return op;
    }
    // In pass 1 the operand may not yet be known, so the general opcode for the mnemonic is used
    // in its place.
    if (pass_ == 1) return FindOpcode(mnemonic);
    Fail(mnemonic + " has no form for " + std::to_string(operand));
  }

  void Instruction(const std::string& word, const std::vector<std::string>& ops) {
    if (section_ != Section::Code) Fail("instruction outside .code");
    const std::string mnemonic = Upper(word);
    int op = FindOpcode(mnemonic);
    if (op < 0) Fail("unknown mnemonic " + word);
    const OpcodeInfo& info = kOpcodes[op];
    const std::uint32_t at = Here();
    if (info.layout == OperandLayout::Frame) {
      Need(ops, 1, mnemonic);
      // A frame instruction has no operand bytes; the operand chooses the opcode itself.
      op = FamilyMember(mnemonic, Value(ops[0]));
    }
    // Opcodes from 0x100 upward are written as the escape byte followed by their low byte.
    if (op >= 0x100) Emit(kEscapeByte, 1);
    Emit(static_cast<std::uint64_t>(op & 0xFF), 1);
    switch (info.layout) {
      case OperandLayout::None:
        Need(ops, 0, mnemonic);
        break;
      case OperandLayout::Frame:
        break;
      case OperandLayout::B:
        Need(ops, 1, mnemonic);
        Emit(static_cast<std::uint64_t>(Ranged(ops[0], -128, 255, "byte operand")), 1);
        break;
      case OperandLayout::E: {
        Need(ops, 1, mnemonic);
        // The distance is counted from at + 2, the end of the opcode byte and the distance byte.
        // Example: an instruction at 10 jumping to 20 stores 8.
        const std::int64_t distance = Value(ops[0]) - (static_cast<std::int64_t>(at) + 2);
        if (pass_ == 2 && (distance < -128 || distance > 127))
          Fail("jump target out of range of " + mnemonic + " (use JMP or a closer label)");
        Emit(static_cast<std::uint64_t>(distance), 1);
        break;
      }
      case OperandLayout::N:
        Need(ops, 1, mnemonic);
        Emit(static_cast<std::uint64_t>(Ranged(ops[0], 0, 65535, "n operand")), 2);
        break;
      case OperandLayout::D:
        Need(ops, 1, mnemonic);
        Emit(static_cast<std::uint64_t>(Ranged(ops[0], -32768, 65535, "d operand")), 2);
        break;
      case OperandLayout::A:
      case OperandLayout::V:
        Need(ops, 1, mnemonic);
        Emit(static_cast<std::uint64_t>(Ranged(ops[0], INT32_MIN, UINT32_MAX, "32-bit operand")),
             4);
        break;
      case OperandLayout::Sys: {
        if (ops.empty() || ops.size() > 2) Fail("SYSCALL takes a selector and at most one byte");
        std::int64_t selector = SysCallByName(ops[0].c_str());
        // A selector may be a syscall name or a number from 0 to 255.
        if (selector < 0) selector = Ranged(ops[0], 0, 255, "selector");
        Emit(static_cast<std::uint64_t>(selector), 1);
        const unsigned length = kSysCallLength[static_cast<std::uint8_t>(selector)];
        // The table length counts the opcode byte, the selector and the extra bytes, with 0
        // meaning no check. One operand therefore matches a length of 2 and two operands a length
        // of 3.
        if (pass_ == 2 && length != 0 && length != ops.size() + 1)
          Fail("selector " + ops[0] + " takes " + std::to_string(length - 2) + " extra byte(s)");
        if (ops.size() == 2) Emit(static_cast<std::uint64_t>(Ranged(ops[1], -128, 255, "byte")), 1);
        break;
      }
      case OperandLayout::Card:
        Need(ops, 2, mnemonic);
        Emit(static_cast<std::uint64_t>(Ranged(ops[0], 0, 255, "byte operand")), 1);
        Emit(static_cast<std::uint64_t>(Ranged(ops[1], 0, 65535, "length")), 2);
        break;
      case OperandLayout::CpyR:
      case OperandLayout::CpyF: {
        if (ops.empty()) Fail(mnemonic + " needs a destination");
        if (info.layout == OperandLayout::CpyR)
          Emit(static_cast<std::uint64_t>(Ranged(ops[0], 0, UINT32_MAX, "address")), 4);
        else
          Emit(static_cast<std::uint64_t>(Ranged(ops[0], -32768, 32767, "frame offset")), 2);
        // The count byte is written as 0 first and filled in once the source bytes have been
        // emitted. For "ab", 3, the two string bytes and one value byte make the count 3.
        const std::size_t countAt = Out().size();
        Emit(0, 1);
        for (std::size_t i = 1; i < ops.size(); ++i) EmitBytes(ops[i]);
        const std::size_t k = Out().size() - countAt - 1;
        if (k > 255) Fail(mnemonic + " copies at most 255 bytes");
        Out()[countAt] = static_cast<std::uint8_t>(k);
        break;
      }
      case OperandLayout::SwitchI:
      case OperandLayout::SwitchL: {
        if (ops.empty()) Fail(mnemonic + " needs a base");
        // Layout: the number of targets in 2 bytes, the base in 2 or 4 bytes, then one 4-byte
        // target for each operand after the base.
        Emit(ops.size() - 1, 2);
        if (info.layout == OperandLayout::SwitchI)
          Emit(static_cast<std::uint64_t>(Ranged(ops[0], -32768, 32767, "base")), 2);
        else
          Emit(static_cast<std::uint64_t>(Ranged(ops[0], INT32_MIN, INT32_MAX, "base")), 4);
        for (std::size_t i = 1; i < ops.size(); ++i)
          Emit(static_cast<std::uint64_t>(Ranged(ops[i], 0, UINT32_MAX, "target")), 4);
        break;
      }
      case OperandLayout::CaseI:
      case OperandLayout::CaseL: {
        if (ops.size() % 2 != 0) Fail(mnemonic + " takes key, target pairs");
        // Layout: the number of pairs in 2 bytes, then each key in 2 or 4 bytes followed by its
        // 4-byte target.
        Emit(ops.size() / 2, 2);
        std::int64_t previous = INT64_MIN;
        for (std::size_t i = 0; i < ops.size(); i += 2) {
          const bool isI = info.layout == OperandLayout::CaseI;
          const std::int64_t key = isI ? Ranged(ops[i], -32768, 32767, "key")
                                       : Ranged(ops[i], INT32_MIN, INT32_MAX, "key");
          // Keys must rise strictly, so a repeated key fails as well.
          if (pass_ == 2 && key <= previous) Fail(mnemonic + " keys must ascend");
          previous = key;
          Emit(static_cast<std::uint64_t>(key), isI ? 2 : 4);
          Emit(static_cast<std::uint64_t>(Ranged(ops[i + 1], 0, UINT32_MAX, "target")), 4);
        }
        break;
      }
    }
  }

  // Resource headers are little-endian, unlike the most-significant-first operands written by
  // Emit.
  static void PutLe32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Layout: start, length and block count, then for each block its address, its size and its
  // bytes, each number as 4 bytes little-endian.
  static Bytes RegionResource(const Region& r) {
    Bytes out;
    PutLe32(out, r.start);
    PutLe32(out, r.length);
    PutLe32(out, static_cast<std::uint32_t>(r.blocks.size()));
    for (const Block& b : r.blocks) {
      PutLe32(out, b.address);
      PutLe32(out, static_cast<std::uint32_t>(b.bytes.size()));
      out.insert(out.end(), b.bytes.begin(), b.bytes.end());
    }
    return out;
  }

  Bytes StructuredResource(const std::string& name) {
    if (name == "VERS") return Bytes(vers_.begin(), vers_.end());
    if (name == "VMTP") {
      // Thrown after both passes, so the error carries the number of the last line.
      if (!memorySize_) throw AssemblyError(line_, ".memory is missing");
      // Two zero bytes, then the memory size; width and height follow only when .console was
      // given.
      Bytes vmtp = {0, 0};
      PutLe32(vmtp, *memorySize_);
      if (consoleW_ >= 0) {
        vmtp.push_back(static_cast<std::uint8_t>(consoleW_));
        vmtp.push_back(static_cast<std::uint8_t>(consoleH_));
      }
      return vmtp;
    }
    if (name == "CODE") {
      Bytes code;
      // The entry address comes first, followed by the code bytes from .code.
      PutLe32(code, entry_);
      code.insert(code.end(), code_.begin(), code_.end());
      return code;
    }
    // Any other name is taken to mean the EEPROM region.
    const Region& region = name == "DATA" ? data_ : eepr_;
    if (!region.present) throw AssemblyError(line_, "." + Upper(name) + " is missing");
    return RegionResource(region);
  }

  Assembly Finish() {
    Assembly result;
    Bundle& bundle = result.bundle;
    // The five resources in their usual order; a .resource of the same name stands in for
    // the structured form, other .resource names follow.
    for (const char* name : {"VERS", "VMTP", "CODE", "DATA", "EEPR"}) {
      if (raw_.count(name)) {
        bundle.Set(name, raw_[name]);
      } else {
        bundle.Set(name, StructuredResource(name));
      }
    }
    for (const auto& name : rawOrder_) {
      // Skips the five names already set, so each remaining .resource name is added once, in
      // first-seen order.
      if (!bundle.Find(name)) bundle.Set(name, raw_[name]);
    }
    result.maxStackDepth = MaxStackDepth();
    return result;
  }

  // Computed from the final pass-2 code and the entry address.
  std::optional<std::uint32_t> MaxStackDepth() const { return AnalyzeStackDepth(code_, entry_); }

  std::string_view source_;
  int pass_ = 1;
  int line_ = 0;
  Section section_ = Section::None;
  Bytes code_;
  Region data_, eepr_;
  std::map<std::string, Bytes> raw_;
  std::vector<std::string> rawOrder_;
  std::string currentRaw_;
  std::array<std::uint8_t, 4> vers_{8, 39, 8, 5};
  std::optional<std::uint32_t> memorySize_;
  int consoleW_ = -1, consoleH_ = -1;
  std::uint32_t entry_ = 0;
  // Not reset between passes; see Reset.
  std::uint32_t dataStartSeen_ = 0;
  std::map<std::string, std::int64_t> equs_;
  std::map<std::string, std::int64_t> labels_;
  std::map<std::string, std::uint32_t> sysOffsets_;
};

}  // namespace

Assembly Assemble(std::string_view source) { return Assembler(source).Run(); }

}  // namespace kx
