/*
 * Assembles source text into a bundle of named resources and reports the code's maximum stack
 * depth. Assembler reads every line in repeated passes; each pass resets the output and symbol
 * tables, and a symbol not yet defined takes its value from the previous pass, or 0 in the first.
 * Once labels, .equ values and the data start match the previous pass, a final pass runs with
 * range checks and unknown-symbol errors enabled. Finish then checks the resource rules and the
 * layout, and builds each resource in bundle order. FindLayoutProblem checks that the code, the
 * .data and .eepr regions and their blocks fit the memory and do not overlap.
 */
#include "machine/Assembler.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "machine/Opcodes.h"
#include "machine/StackDepth.h"
#include "machine/SysCallTable.h"
#include "machine/SystemArea.h"
#include "protocol/Exceptions.h"

namespace kx {
namespace {

// Values are computed wider than any field, so that no sum wraps and every field can be
// checked against its range.
using Number = __int128;
// Value checks the running sum against this limit after every term. Sums therefore stay within
// about ±2^80, far inside 128 bits, whatever the field.
constexpr Number kNumberLimit = Number{1} << 80;  // far beyond any field, far below overflow

// Largest bundle the assembler writes (and the tools read).
constexpr std::size_t kMaxOutput = std::size_t{64} << 20;
// Passes before the labels must have settled.
constexpr int kMaxPasses = 32;

// The default bundle order, and the names that may come either from directives or from a
// .resource.
constexpr const char* kStandardNames[] = {"VERS", "VMTP", "CODE", "DATA", "EEPR"};

// A run of bytes to be loaded at address. The line is kept for layout messages.
struct Block {
  std::uint32_t address = 0;
  int line = 0;
  Bytes bytes;
};

// A .data or .eepr region: start and length describe the whole area, and the blocks are placed
// inside it.
struct Region {
  bool present = false;
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  int line = 0;
  std::vector<Block> blocks;
};

enum class Section { None, Code, Data, Eepr, Raw };

std::string_view TrimView(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Source text quoted in a message: control bytes escaped, long text cut.
std::string Quote(std::string_view text) {
  constexpr std::size_t kMax = 80;
  if (text.size() > kMax) return PrintableText(text.substr(0, kMax)) + "...";
  return PrintableText(text);
}

// Writes a 128-bit value in base 10 by taking the lowest digit first. For example, -42 gives "-"
// followed by "42".
std::string Decimal(Number v) {
  if (v < 0) return "-" + Decimal(-v);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

// Splits operands at commas outside quotes.
std::vector<std::string> SplitOperands(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      current += c;
      // Inside quotes a backslash carries the next character along, so an escaped quote does not
      // close the literal.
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
  // Empty text yields no operands. A trailing comma, however, keeps an empty last operand, which
  // then fails as a missing value.
  if (!TrimView(current).empty() || !out.empty()) out.push_back(Trim(current));
  return out;
}

// The line without its ';' comment (one outside quotes).
std::string_view StripComment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';') {
      return line.substr(0, i);
    }
  }
  return line;
}

// '.', '$' and '@' count as name characters, which is how $-prefixed system-variable names are
// read as one symbol.
bool IsSymbolChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' ||
         c == '@';
}

bool IsPlainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsSymbolChar);
}

// A resource name in a message: as it is when plain, else quoted.
std::string ShownName(std::string_view name) {
  return IsPlainName(name) ? std::string(name) : "\"" + Quote(name) + "\"";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Ranges are half-open and an empty range never overlaps anything. For example, [0,4) and [4,8) do
// not overlap.
bool Overlap(const ImageLayout::Piece& a, const ImageLayout::Piece& b) {
  return a.size != 0 && b.size != 0 && a.start < b.start + b.size && b.start < a.start + a.size;
}

class Assembler {
 public:
  // Only the view is kept, so the source text must outlive the assembler. Each system variable
  // becomes a "$Name" symbol whose value is its offset added to the data start.
  explicit Assembler(std::string_view source) : source_(source) {
    if (source_.substr(0, 3) == "\xEF\xBB\xBF") source_.remove_prefix(3);  // UTF-8 mark
#define KX_SYSVAR_SYMBOL(Name, offset, size) sysOffsets_["$" #Name] = offset;
    KX_SYSTEM_VARIABLES(KX_SYSVAR_SYMBOL)
#undef KX_SYSVAR_SYMBOL
  }

  // The first pass compares against empty previous tables, so at least two passes always run
  // before settling is accepted.
  Assembly Run() {
    // Passes until every label, constant and the data start keep their values, then one
    // final pass that checks every value and writes the result.
    for (int pass = 1;; ++pass) {
      Pass();
      const bool settled = labels_ == previousLabels_ && equs_ == previousEqus_ &&
                           dataStartSeen_ == previousDataStart_;
      if (settled && pass > 1) break;
      // To report a line, the search looks for the first label, in name order, that is new or has
      // moved. If none has, the last line is used.
      if (pass == kMaxPasses) {
        int line = lastLine_;
        for (const auto& [name, value] : labels_) {
          auto old = previousLabels_.find(name);
          if (old == previousLabels_.end() || old->second != value) {
            line = labelLines_[name];
            break;
          }
        }
        line_ = line;
        Fail(
            "label addresses do not settle: a value that depends on a later label changes "
            "the layout");
      }
      previousLabels_ = labels_;
      previousEqus_ = equs_;
      previousDataStart_ = dataStartSeen_;
    }
    // Only this pass raises range errors and unknown-symbol errors, and only its output is used.
    final_ = true;
    Pass();
    line_ = lastLine_;
    return Finish();
  }

 private:
  [[noreturn]] void Fail(const std::string& message) const {
    throw AssemblyError(line_, PrintableText(message));
  }

  // Line numbers start at 1. An empty source still runs one empty statement, while a final newline
  // adds no extra empty line.
  void Pass() {
    Reset();
    int lineNumber = 0;
    std::size_t pos = 0;
    while (pos < source_.size() || (pos == 0 && source_.empty())) {
      std::size_t end = source_.find('\n', pos);
      if (end == std::string_view::npos) end = source_.size();
      line_ = ++lineNumber;
      Statement(StripComment(source_.substr(pos, end - pos)));
      pos = end + 1;
      if (source_.empty()) break;
    }
    lastLine_ = std::max(lineNumber, 1);
  }

  // Clears everything built by a pass. The previous-pass tables and dataStartSeen_ are kept,
  // because later passes read them and Run compares against them.
  void Reset() {
    section_ = Section::None;
    code_.clear();
    data_ = Region{};
    eepr_ = Region{};
    raw_.clear();
    rawOrder_.clear();
    currentRaw_ = nullptr;
    vers_ = {8, 39, 8, 5};
    versLine_ = memoryLine_ = codeLine_ = bundleLine_ = 0;
    memorySize_.reset();
    consoleW_ = consoleH_ = -1;
    entry_ = 0;
    equs_.clear();
    labels_.clear();
    labelLines_.clear();
    bundleOrder_.reset();
    emitted_ = 0;
  }

  // ---- Expressions ---------------------------------------------------------------------------
  Number Value(const std::string& text) {
    const std::string_view s = TrimView(text);
    if (s.empty()) Fail("missing value");
    Number total = 0;
    std::size_t i = 0;
    bool negative = false;
    bool expectTerm = true;
    while (i < s.size()) {
      const char c = s[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (expectTerm && (c == '-' || c == '+')) {
        if (c == '-') negative = !negative;
        ++i;
      } else if (expectTerm) {
        std::size_t j = i;
        Number term;
        if (c == '\'') {
          j = i + 1;
          while (j < s.size() && s[j] != '\'') j += s[j] == '\\' ? 2 : 1;
          if (j >= s.size()) Fail("bad character literal " + Quote(s.substr(i)));
          const Bytes bytes = Unescape(s.substr(i + 1, j - i - 1));
          if (bytes.size() != 1) Fail("bad character literal " + Quote(s.substr(i, j + 1 - i)));
          term = bytes[0];
          ++j;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
          while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
          term = ParseNumber(std::string(s.substr(i, j - i)));
        } else if (IsSymbolChar(c)) {
          while (j < s.size() && IsSymbolChar(s[j])) ++j;
          term = Symbol(std::string(s.substr(i, j - i)));
        } else {
          Fail("unexpected '" + std::string(1, c) + "' in " + Quote(s));
        }
        total += negative ? -term : term;
        if (total >= kNumberLimit || total <= -kNumberLimit)
          Fail("value out of range: " + Quote(s));
        negative = false;
        expectTerm = false;
        i = j;
      } else if (c == '+' || c == '-') {
        negative = c == '-';
        expectTerm = true;
        ++i;
      } else {
        Fail("unexpected '" + std::string(1, c) + "' in " + Quote(s));
      }
    }
    if (expectTerm) Fail("incomplete expression " + Quote(s));
    return total;
  }

  // Checks that the first digit is a hex digit, because strtoull would otherwise accept leading
  // space or a sign, as in "0x-1". Values above 64 bits set errno and fail.
  Number ParseNumber(const std::string& s) {
    errno = 0;
    char* end = nullptr;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* digits = hex ? s.c_str() + 2 : s.c_str();
    const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
    if (*end != '\0' || errno != 0 || !std::isxdigit(static_cast<unsigned char>(digits[0])))
      Fail("bad number " + Quote(s));
    return static_cast<Number>(v);
  }

  // Lookup order is this pass's .equ values, then labels, then DATA and system variables, then
  // previous-pass values. Outside the final pass an unknown name is 0, so a forward reference
  // costs only another pass.
  Number Symbol(const std::string& name) {
    if (auto it = equs_.find(name); it != equs_.end()) return it->second;
    if (auto it = labels_.find(name); it != labels_.end()) return it->second;
    if (name == "DATA") return DataStart();
    if (auto it = sysOffsets_.find(name); it != sysOffsets_.end()) return DataStart() + it->second;
    // Defined further on: its value from the pass before.
    if (auto it = previousEqus_.find(name); it != previousEqus_.end()) return it->second;
    if (auto it = previousLabels_.find(name); it != previousLabels_.end()) return it->second;
    if (!final_) return 0;
    Fail("unknown symbol " + Quote(name));
  }
  // Before .data appears in a pass, the previous pass's start is used, so system-variable symbols
  // work above .data.
  std::uint32_t DataStart() const { return data_.present ? data_.start : previousDataStart_; }

  // A name a label or .equ defines: not a number, not a built-in symbol, not defined before.
  void Define(const std::string& name) {
    if (std::isdigit(static_cast<unsigned char>(name[0]))) Fail("bad name " + Quote(name));
    if (name == "DATA" || sysOffsets_.count(name) != 0)
      Fail(Quote(name) + " is a built-in symbol and cannot be redefined");
    if (labels_.count(name) != 0 || equs_.count(name) != 0) Fail(Quote(name) + " defined twice");
  }

  // The value, checked against the field's range in the final pass.
  Number Ranged(const std::string& text, Number lo, Number hi, const char* what) {
    const Number v = Value(text);
    if (final_ && (v < lo || v > hi)) Fail(std::string(what) + " out of range: " + Quote(text));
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
        if (r.blocks.empty()) Fail(".block needed before data");
        return r.blocks.back().bytes;
      }
      case Section::Raw:
        return *currentRaw_;
      case Section::None:
        break;
    }
    Fail("no section (.code, .data, .eepr or .resource) for this line");
  }
  // Room for n more bytes of output.
  Bytes& Grow(std::size_t n) {
    Bytes& out = Out();
    if (n > kMaxOutput - emitted_) Fail("program larger than 64 MiB");
    emitted_ += n;
    return out;
  }
  // A code label is an offset into the code bytes, and a data or eepr label is the block address
  // plus the bytes already in that block.
  std::uint32_t Here() {
    switch (section_) {
      case Section::Code:
        return static_cast<std::uint32_t>(code_.size());
      case Section::Data:
      case Section::Eepr: {
        Region& r = section_ == Section::Data ? data_ : eepr_;
        if (r.blocks.empty()) Fail("label outside a .block");
        return r.blocks.back().address + static_cast<std::uint32_t>(r.blocks.back().bytes.size());
      }
      default:
        Fail("label outside .code or a .block");
    }
  }
  // Writes the low bytes big-endian in two's complement. For example, Emit(-2, 2) writes FF FE.
  void Emit(Number v, int bytes) {
    Bytes& out = Grow(static_cast<std::size_t>(bytes));
    const auto u = static_cast<unsigned __int128>(v);
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }

  // The bytes of the inside of a "string" or 'c' literal.
  Bytes Unescape(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\\') {
        if (i + 1 >= text.size()) Fail("escape \\ at the end of " + Quote(text));
        const char e = text[++i];
        switch (e) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case 'r':
            c = '\r';
            break;
          case '0':
            c = '\0';
            break;
          case '\\':
          case '"':
          case '\'':
            c = e;
            break;
          case 'x': {
            // Exactly two hex digits must follow \x. For example, \x7F gives byte 127.
            const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) Fail("\\x needs two hex digits in " + Quote(text));
            c = static_cast<char>(high * 16 + low);
            i += 2;
            break;
          }
          default:
            Fail("unknown escape \\" + std::string(1, e) + " in " + Quote(text));
        }
      }
      out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
  }
  // The bytes of a "string" operand: it must end in a closing quote that is not escaped.
  Bytes StringLiteral(const std::string& operand) {
    // i stops at the first unescaped quote, which must be the last character. An input like "ab"c
    // fails as text after the string.
    std::size_t i = 1;
    while (i < operand.size() && operand[i] != '"') i += operand[i] == '\\' ? 2 : 1;
    if (i != operand.size() - 1) {
      if (i >= operand.size()) Fail("unterminated string " + Quote(operand));
      Fail("text after the string " + Quote(operand));
    }
    return Unescape(std::string_view(operand).substr(1, operand.size() - 2));
  }
  // Bytes of a "string" operand or of one value.
  void EmitBytes(const std::string& operand) {
    if (!operand.empty() && operand[0] == '"') {
      const Bytes bytes = StringLiteral(operand);
      Grow(bytes.size()).insert(Out().end(), bytes.begin(), bytes.end());
    } else {
      // A single value may be written signed or unsigned, so -1 and 255 both give byte FF.
      Emit(Ranged(operand, -128, 255, "byte"), 1);
    }
  }
  // A resource name: a plain word or a "string".
  std::string ResourceName(const std::string& operand) {
    std::string name;
    if (!operand.empty() && operand[0] == '"') {
      const Bytes bytes = StringLiteral(operand);
      name.assign(bytes.begin(), bytes.end());
    } else if (IsPlainName(operand)) {
      name = operand;
    } else {
      Fail("bad resource name " + Quote(operand) + " (quote names that are not plain words)");
    }
    // Names longer than 255 bytes are rejected, whether quoted or plain.
    if (name.size() > 255) Fail("resource name longer than 255 bytes");
    return name;
  }

  // ---- Statements ----------------------------------------------------------------------------
  void Statement(std::string_view text) {
    text = TrimView(text);
    // Labels: "name:" at the start.
    for (;;) {
      std::size_t i = 0;
      while (i < text.size() && IsSymbolChar(text[i])) ++i;
      if (i == 0 || i >= text.size() || text[i] != ':') break;
      const std::string name(text.substr(0, i));
      const std::uint32_t here = Here();
      Define(name);
      labels_[name] = here;
      labelLines_[name] = line_;
      text = TrimView(text.substr(i + 1));
    }
    if (text.empty()) return;
    std::size_t split = 0;
    while (split < text.size() && !std::isspace(static_cast<unsigned char>(text[split]))) ++split;
    const std::string word(text.substr(0, split));
    const std::vector<std::string> operands = SplitOperands(text.substr(split));
    // Directives are matched case-insensitively, and Instruction also upper-cases mnemonics.
    if (word[0] == '.') {
      Directive(Upper(word), operands);
    } else {
      Instruction(word, operands);
    }
  }

  void Need(const std::vector<std::string>& ops, std::size_t n, const std::string& what) {
    if (ops.size() != n) Fail(what + " takes " + std::to_string(n) + " operand(s)");
  }

  // Keeps the low 32 bits. Callers use Ranged first, so in the final pass the value already fits.
  static std::uint32_t U32(Number v) { return static_cast<std::uint32_t>(v); }

  void Directive(const std::string& word, const std::vector<std::string>& ops) {
    const std::string shown = Lower(word);  // the directive in messages
    if (word == ".VERS") {
      Need(ops, 4, shown);
      versLine_ = line_;
      for (int i = 0; i < 4; ++i)
        vers_[i] = static_cast<std::uint8_t>(Ranged(ops[i], 0, 255, "version"));
    } else if (word == ".MEMORY") {
      Need(ops, 1, shown);
      if (memorySize_) Fail(".memory given twice");
      memoryLine_ = line_;
      memorySize_ = U32(Ranged(ops[0], 0, 0xFFFFFFFF, "memory size"));
    } else if (word == ".CONSOLE") {
      Need(ops, 2, shown);
      consoleW_ = static_cast<int>(Ranged(ops[0], 0, 255, "width"));
      consoleH_ = static_cast<int>(Ranged(ops[1], 0, 255, "height"));
    } else if (word == ".ENTRY") {
      Need(ops, 1, shown);
      // The first .code or .entry line marks the CODE resource as given by directives.
      codeLine_ = codeLine_ ? codeLine_ : line_;
      entry_ = U32(Ranged(ops[0], 0, 0xFFFFFFFF, "entry"));
    } else if (word == ".EQU") {
      Need(ops, 2, shown);
      if (!IsPlainName(ops[0])) Fail("bad name " + Quote(ops[0]));
      Define(ops[0]);
      // The value is fixed at this line, using previous-pass values for names defined later.
      equs_[ops[0]] = Value(ops[1]);
    } else if (word == ".CODE") {
      Need(ops, 0, shown);
      codeLine_ = codeLine_ ? codeLine_ : line_;
      section_ = Section::Code;
    } else if (word == ".DATA" || word == ".EEPR") {
      Need(ops, 2, shown);
      Region& r = word == ".DATA" ? data_ : eepr_;
      if (r.present) Fail(shown + " given twice");
      r.present = true;
      r.line = line_;
      r.start = U32(Ranged(ops[0], 0, 0xFFFFFFFF, "region start"));
      r.length = U32(Ranged(ops[1], 0, 0xFFFFFFFF, "region length"));
      // Kept across passes, and part of Run's settling test.
      if (word == ".DATA") dataStartSeen_ = r.start;
      section_ = word == ".DATA" ? Section::Data : Section::Eepr;
    } else if (word == ".BLOCK") {
      Need(ops, 1, shown);
      if (section_ != Section::Data && section_ != Section::Eepr)
        Fail(".block outside .data or .eepr");
      Region& r = section_ == Section::Data ? data_ : eepr_;
      r.blocks.push_back({U32(Ranged(ops[0], 0, 0xFFFFFFFF, "block address")), line_, {}});
    } else if (word == ".RESOURCE") {
      Need(ops, 1, shown);
      const std::string name = ResourceName(ops[0]);
      // Repeating a .resource name appends to the same resource, which keeps the line where it
      // first appeared.
      auto [it, added] = raw_.try_emplace(name);
      if (added) rawOrder_.push_back(name);
      currentRaw_ = &it->second.bytes;
      if (added) it->second.line = line_;
      section_ = Section::Raw;
    } else if (word == ".BUNDLE") {
      if (bundleOrder_) Fail(".bundle given twice");
      bundleLine_ = line_;
      bundleOrder_.emplace();
      std::unordered_set<std::string> seen;
      for (const auto& op : ops) {
        std::string name = ResourceName(op);
        if (!seen.insert(name).second) Fail("resource " + ShownName(name) + " listed twice");
        bundleOrder_->push_back(std::move(name));
      }
    } else if (word == ".BYTE") {
      for (const auto& op : ops) EmitBytes(op);
    } else if (word == ".WORD") {
      for (const auto& op : ops) Emit(Ranged(op, -32768, 65535, "word"), 2);
    } else if (word == ".LONG") {
      for (const auto& op : ops) Emit(Ranged(op, INT32_MIN, UINT32_MAX, "long"), 4);
    } else if (word == ".QUAD") {
      for (const auto& op : ops) Emit(Ranged(op, INT64_MIN, UINT64_MAX, "quad"), 8);
    } else if (word == ".SPACE") {
      Need(ops, 1, shown);
      Number n = Value(ops[0]);
      if (final_ && (n < 0 || n > static_cast<Number>(kMaxOutput)))
        Fail(".space out of range: " + Quote(ops[0]));
      // The value may be out of range before the labels settle, so it is clamped in earlier
      // passes.
      n = std::clamp<Number>(n, 0, kMaxOutput);  // an earlier pass may not know it yet
      Grow(static_cast<std::size_t>(n)).insert(Out().end(), static_cast<std::size_t>(n), 0);
    } else {
      Fail("unknown directive " + Quote(shown));
    }
  }

  // Opcode of a short frame form or XNOP for its operand.
  int FamilyMember(const std::string& mnemonic, Number operand) {
    for (int op = 0; op < kOpcodeCount; ++op) {
      if (!IsExecutable(op) || strcasecmp(kOpcodes[op].mnemonic, mnemonic.c_str()) != 0) continue;
      if (mnemonic == "XNOP" ? (op & 0xFF) == operand : FrameShortOffset(op) == operand) return op;
    }
    if (!final_) return FindOpcode(mnemonic);
    Fail(mnemonic + " has no form for " + Decimal(operand));
  }

  void Count(std::size_t n, const std::string& mnemonic) {
    // Entry counts are written as 2 bytes.
    if (n > 0xFFFF) Fail(mnemonic + " takes at most 65535 entries");
    Emit(static_cast<Number>(n), 2);
  }

  void Instruction(const std::string& word, const std::vector<std::string>& ops) {
    if (section_ != Section::Code) Fail("instruction outside .code");
    const std::string mnemonic = Upper(word);
    int op = FindOpcode(mnemonic);
    if (op < 0) Fail("unknown mnemonic " + Quote(word));
    const OpcodeInfo& info = kOpcodes[op];
    // Taken before any byte is emitted: a relative jump is measured from the instruction's start +
    // 2. For example, a jump at 10 to 20 stores 8.
    const std::uint32_t at = Here();
    if (info.layout == OperandLayout::Frame) {
      Need(ops, 1, mnemonic);
      op = FamilyMember(mnemonic, Value(ops[0]));
    }
    // Opcodes from 0x100 upward are written as the escape byte followed by their low byte.
    if (op >= 0x100) Emit(kEscapeByte, 1);
    Emit(op & 0xFF, 1);
    switch (info.layout) {
      case OperandLayout::None:
        Need(ops, 0, mnemonic);
        break;
      case OperandLayout::Frame:
        break;
      case OperandLayout::B:
        Need(ops, 1, mnemonic);
        Emit(Ranged(ops[0], -128, 255, "byte operand"), 1);
        break;
      case OperandLayout::E: {
        Need(ops, 1, mnemonic);
        const Number distance = Value(ops[0]) - (static_cast<Number>(at) + 2);
        if (final_ && (distance < -128 || distance > 127))
          Fail("jump target out of range of " + mnemonic + " (use JMP or a closer label)");
        Emit(distance, 1);
        break;
      }
      case OperandLayout::N:
        Need(ops, 1, mnemonic);
        Emit(Ranged(ops[0], 0, 65535, "n operand"), 2);
        break;
      case OperandLayout::D:
        Need(ops, 1, mnemonic);
        Emit(Ranged(ops[0], -32768, 65535, "d operand"), 2);
        break;
      case OperandLayout::A:
      case OperandLayout::V:
        Need(ops, 1, mnemonic);
        Emit(Ranged(ops[0], INT32_MIN, UINT32_MAX, "32-bit operand"), 4);
        break;
      case OperandLayout::Sys: {
        if (ops.empty() || ops.size() > 2) Fail("SYSCALL takes a selector and at most one byte");
        Number selector = SysCallByName(ops[0].c_str());
        if (selector < 0) selector = Ranged(ops[0], 0, 255, "selector");
        Emit(selector, 1);
        // A length of 0 skips the check. Otherwise the length must equal the operand count + 1, so
        // a length of 3 accepts a selector and one extra byte.
        const unsigned length = kSysCallLength[static_cast<std::uint8_t>(selector)];
        if (final_ && length != 0 && length != ops.size() + 1)
          Fail("selector " + Quote(ops[0]) + " takes " + std::to_string(length - 2) +
               " extra byte(s)");
        if (ops.size() == 2) Emit(Ranged(ops[1], -128, 255, "byte"), 1);
        break;
      }
      case OperandLayout::Card:
        Need(ops, 2, mnemonic);
        Emit(Ranged(ops[0], 0, 255, "byte operand"), 1);
        Emit(Ranged(ops[1], 0, 65535, "length"), 2);
        break;
      case OperandLayout::CpyR:
      case OperandLayout::CpyF: {
        if (ops.empty()) Fail(mnemonic + " needs a destination");
        if (info.layout == OperandLayout::CpyR)
          Emit(Ranged(ops[0], 0, UINT32_MAX, "address"), 4);
        else
          Emit(Ranged(ops[0], -32768, 32767, "frame offset"), 2);
        // The count byte is written as 0 and patched after the bytes are emitted. For example,
        // CPYR 100, "ab", 3 gets a count of 3.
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
        // Layout: a 2-byte count of targets, the base (2 or 4 bytes), then a 4-byte address per
        // target.
        Count(ops.size() - 1, mnemonic);
        if (info.layout == OperandLayout::SwitchI)
          Emit(Ranged(ops[0], -32768, 32767, "base"), 2);
        else
          Emit(Ranged(ops[0], INT32_MIN, INT32_MAX, "base"), 4);
        for (std::size_t i = 1; i < ops.size(); ++i)
          Emit(Ranged(ops[i], 0, UINT32_MAX, "target"), 4);
        break;
      }
      case OperandLayout::CaseI:
      case OperandLayout::CaseL: {
        if (ops.size() % 2 != 0) Fail(mnemonic + " takes key, target pairs");
        Count(ops.size() / 2, mnemonic);
        // Keys must be strictly ascending; previous starts below any key, so the first key always
        // passes.
        Number previous = -kNumberLimit;
        for (std::size_t i = 0; i < ops.size(); i += 2) {
          const bool isI = info.layout == OperandLayout::CaseI;
          const Number key = isI ? Ranged(ops[i], -32768, 32767, "key")
                                 : Ranged(ops[i], INT32_MIN, INT32_MAX, "key");
          if (final_ && key <= previous) Fail(mnemonic + " keys must ascend");
          previous = key;
          Emit(key, isI ? 2 : 4);
          Emit(Ranged(ops[i + 1], 0, UINT32_MAX, "target"), 4);
        }
        break;
      }
    }
  }

  // Resource headers are little-endian, unlike the big-endian operands that Emit writes.
  static void PutLe32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Layout: start, length and block count, then for each block its address, size and bytes.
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

  // The source line of the directives that make a standard resource, 0 when none is given.
  int StructuredLine(const std::string& name) const {
    if (name == "VERS") return versLine_;
    if (name == "VMTP") return memoryLine_;
    // A CODE resource that has code bytes but no .code or .entry line is reported at the last
    // line.
    if (name == "CODE") return codeLine_ ? codeLine_ : (code_.empty() ? 0 : lastLine_);
    if (name == "DATA") return data_.present ? data_.line : 0;
    if (name == "EEPR") return eepr_.present ? eepr_.line : 0;
    return 0;
  }

  Bytes StructuredResource(const std::string& name) {
    if (name == "VERS") return Bytes(vers_.begin(), vers_.end());
    if (name == "VMTP") {
      if (!memorySize_) Fail(".memory is missing");
      // The resource holds two zero bytes and the 4-byte memory size, followed by width and height
      // only when .console was given.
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
      PutLe32(code, entry_);
      code.insert(code.end(), code_.begin(), code_.end());
      return code;
    }
    const Region& region = name == "DATA" ? data_ : eepr_;
    if (!region.present) Fail("." + std::string(name == "DATA" ? "data" : "eepr") + " is missing");
    return RegionResource(region);
  }

  // Resources given by .resource are left out, because their contents are not parsed here.
  void CheckLayout() {
    ImageLayout layout;
    const bool raw[] = {raw_.count("VMTP") != 0, raw_.count("CODE") != 0, raw_.count("DATA") != 0,
                        raw_.count("EEPR") != 0};
    if (memorySize_ && !raw[0]) layout.memory = ImageLayout::Piece{0, *memorySize_, memoryLine_};
    if (!raw[1]) layout.code = ImageLayout::Piece{0, code_.size(), codeLine_};
    auto region = [](const Region& r) {
      ImageLayout::Region out{{r.start, r.length, r.line}, {}};
      for (const Block& b : r.blocks) out.blocks.push_back({b.address, b.bytes.size(), b.line});
      return out;
    };
    if (data_.present && !raw[2]) layout.data = region(data_);
    if (eepr_.present && !raw[3]) layout.eepr = region(eepr_);
    if (auto problem = FindLayoutProblem(layout)) {
      line_ = problem->line;
      Fail(problem->message);
    }
  }

  // Raises an error if a standard resource comes both from directives and from .resource. With
  // .bundle, every resource that exists must be listed.
  Assembly Finish() {
    // A standard resource comes from its directives or from a .resource, never both.
    for (const char* name : kStandardNames) {
      const auto raw = raw_.find(name);
      if (raw != raw_.end() && StructuredLine(name) != 0) {
        line_ = raw->second.line;
        Fail(std::string(name) + " is given both by .resource and by its directives (line " +
             std::to_string(StructuredLine(name)) + ")");
      }
    }
    std::vector<std::string> order;
    if (bundleOrder_) {
      order = *bundleOrder_;
      const std::unordered_set<std::string> listed(order.begin(), order.end());
      for (const auto& [name, resource] : raw_) {
        line_ = resource.line;
        if (!listed.count(name)) Fail("resource " + ShownName(name) + " is not listed in .bundle");
      }
      for (const char* name : kStandardNames) {
        line_ = StructuredLine(name);
        if (line_ != 0 && !listed.count(name))
          Fail(std::string(name) + " is not listed in .bundle (line " +
               std::to_string(bundleLine_) + ")");
      }
    } else {
      // Without .bundle every standard resource is written, so .memory, .data and .eepr, or a
      // .resource of the same name, must be present. Other resources follow in the order they
      // first appeared.
      order.assign(std::begin(kStandardNames), std::end(kStandardNames));
      for (const auto& name : rawOrder_)
        if (std::find(std::begin(kStandardNames), std::end(kStandardNames), name) ==
            std::end(kStandardNames))
          order.push_back(name);
    }
    line_ = lastLine_;
    CheckLayout();
    line_ = lastLine_;
    Assembly result;
    // The running size starts at 16 and adds 5 plus the name and data for each resource. It is
    // checked against the same 64 MiB limit as Grow.
    std::size_t total = 16;
    for (const auto& name : order) {
      const auto raw = raw_.find(name);
      Bytes data = raw != raw_.end() ? raw->second.bytes : StructuredResource(name);
      total += 5 + name.size() + data.size();
      if (total > kMaxOutput) Fail("program larger than 64 MiB");
      result.bundle.Set(name, std::move(data));
    }
    // Stack depth is worked out from the code bytes, starting at the entry offset.
    result.maxStackDepth = AnalyzeStackDepth(code_, entry_);
    return result;
  }

  struct RawResource {
    Bytes bytes;
    int line = 0;
  };

  std::string_view source_;
  // Set only for the last pass: it enables range checks, key ordering, unknown-symbol errors and
  // the other final-pass checks.
  bool final_ = false;
  int line_ = 0;
  int lastLine_ = 1;
  Section section_ = Section::None;
  Bytes code_;
  Region data_, eepr_;
  std::unordered_map<std::string, RawResource> raw_;
  std::vector<std::string> rawOrder_;
  // Points at a node of raw_, whose elements keep their addresses when the map grows. It is
  // cleared by Reset.
  Bytes* currentRaw_ = nullptr;
  std::optional<std::vector<std::string>> bundleOrder_;
  std::array<std::uint8_t, 4> vers_{8, 39, 8, 5};
  int versLine_ = 0, memoryLine_ = 0, codeLine_ = 0, bundleLine_ = 0;
  std::optional<std::uint32_t> memorySize_;
  int consoleW_ = -1, consoleH_ = -1;
  std::uint32_t entry_ = 0;
  // The previous-pass values feed DataStart and the settling test in Run.
  std::uint32_t dataStartSeen_ = 0, previousDataStart_ = 0;
  std::size_t emitted_ = 0;
  // The previous tables give values to forward references and are compared in Run to detect
  // settling.
  std::map<std::string, Number> equs_, previousEqus_;
  std::map<std::string, Number> labels_, previousLabels_;
  std::unordered_map<std::string, int> labelLines_;
  std::map<std::string, std::uint32_t> sysOffsets_;
};

}  // namespace

// Checks run in this order: code against memory, each region, .data against .eepr, then the
// blocks. The first problem found is returned with its line.
std::optional<LayoutProblem> FindLayoutProblem(const ImageLayout& layout) {
  using Piece = ImageLayout::Piece;
  const std::optional<Piece>& memory = layout.memory;
  const std::optional<Piece>& code = layout.code;
  auto beyond = [&memory](const Piece& p) {
    // Without .memory nothing counts as beyond. Subtracting only after start <= size keeps the
    // test from wrapping.
    return memory && (p.start > memory->size || p.size > memory->size - p.start);
  };
  if (memory && code && code->size > memory->size)
    return LayoutProblem{memory->line, "code of " + std::to_string(code->size) +
                                           " bytes does not fit .memory " +
                                           std::to_string(memory->size)};
  const std::pair<const char*, const std::optional<ImageLayout::Region>*> regions[] = {
      {".data", &layout.data}, {".eepr", &layout.eepr}};
  for (const auto& [name, region] : regions) {
    if (!*region) continue;
    const Piece& area = (*region)->area;
    // Even without .memory, a region must end within the 32-bit address space.
    if (beyond(area) || area.start + area.size > 0xFFFFFFFFull + 1)
      return LayoutProblem{area.line, std::string(name) + " region ends beyond the memory"};
    if (code && Overlap(area, *code))
      return LayoutProblem{area.line, std::string(name) + " region overlaps the code"};
  }
  if (layout.data && layout.eepr && Overlap(layout.data->area, layout.eepr->area))
    return LayoutProblem{layout.eepr->area.line, ".eepr region overlaps the .data region"};
  for (const auto& [name, region] : regions) {
    if (!*region) continue;
    const auto& other = region == &layout.data ? layout.eepr : layout.data;
    std::vector<Piece> blocks = (*region)->blocks;
    for (const Piece& block : blocks) {
      if (beyond(block) || block.start + block.size > 0xFFFFFFFFull + 1)
        return LayoutProblem{block.line, ".block ends beyond the memory"};
      if (code && Overlap(block, *code))
        return LayoutProblem{block.line, ".block overlaps the code"};
      if (other && Overlap(block, other->area))
        return LayoutProblem{block.line, std::string(".block of ") + name + " lies in the " +
                                             (region == &layout.data ? ".eepr" : ".data") +
                                             " region"};
    }
    // After sorting by start, each block is compared with the earlier block that reaches furthest.
    // For example, with [0,100), [10,20) and [50,60), last stays [0,100), so [50,60) is caught.
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const Piece& a, const Piece& b) { return a.start < b.start; });
    const Piece* last = nullptr;
    for (const Piece& block : blocks) {
      // Empty blocks are skipped, since they occupy no bytes.
      if (block.size == 0) continue;
      if (last != nullptr && Overlap(*last, block))
        return LayoutProblem{std::max(last->line, block.line),
                             ".block overlaps the block of line " +
                                 std::to_string(std::min(last->line, block.line))};
      if (last == nullptr || block.start + block.size > last->start + last->size) last = &block;
    }
  }
  return std::nullopt;
}

// A fresh Assembler per call, so no state carries over between sources.
Assembly Assemble(std::string_view source) { return Assembler(source).Run(); }

}  // namespace kx
