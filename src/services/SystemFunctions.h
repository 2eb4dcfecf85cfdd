// The system functions: SYSCALL selectors 0x80..0xB4, the program's statements for files and
// directories (over the file table) and for text (PRINT with its zones and TAB, WRITE# and
// INPUT# of typed items, the INPUT statement, LINE INPUT, INPUT$) on the console and on host and
// card files. Each takes its operands from the machine's stack; a result is pushed or cleared
// before the file layer is called, so a failed function still leaves its neutral value.
//
// Typed items (WRITE#, INPUT# of a file): a tag byte, then the content, big-endian:
//   1: 1 byte unsigned    2: 2 bytes signed    3: 4 bytes signed    7: 8 bytes signed
//   4: IEEE single        8: IEEE double       5: 1-byte length, bytes    6: 2-byte length, bytes
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "machine/SystemFunctionPort.h"

namespace kx {

class FileTable;

// The bytes of one typed item: integers take the shortest of tags 1, 2, 3 (and 7 for 64-bit
// values); reals tag 4 or 8; strings tag 5 below 256 bytes, else tag 6.
std::vector<std::uint8_t> TypedInteger(std::int64_t v, bool longLong);
std::vector<std::uint8_t> TypedSingle(float v);
std::vector<std::uint8_t> TypedDouble(double v);
std::vector<std::uint8_t> TypedString(std::span<const std::uint8_t> bytes);

// A number read from a typed item, converted to the type of the INPUT# item: reals are
// truncated toward zero for the integer types, and a real that is NaN or outside the type's
// range gives its lowest value; 64-bit integers give their low 32 bits for a Long; reals beyond
// the Single range round to an infinity.
struct TypedNumber {
  std::uint8_t tag = 0;      // 1, 2, 3, 7 (integers), 4 or 8 (reals)
  std::int64_t integer = 0;  // tags 1, 2, 3, 7
  double real = 0;           // tags 4, 8 (a tag 4 value widened exactly)
  std::int32_t AsLong() const;
  std::int64_t AsLongLong() const;
  float AsSingle() const;
  double AsDouble() const;
};

// A keyboard integer: an optional '-' and at least one digit at the start of the text;
// beyond the range of `bits` (32 or 64) it saturates. consumed is 0 when there is no number.
struct KeyboardInteger {
  std::int64_t value = 0;
  std::size_t consumed = 0;
};
KeyboardInteger ScanKeyboardInteger(std::string_view text, int bits);

class SystemFunctions : public SystemFunctionPort {
 public:
  explicit SystemFunctions(FileTable& files) : files_(files) {}
  void Call(TerminalMachine& machine, std::uint8_t selector) override;

 private:
  using M = TerminalMachine;
  enum class Item { kLong, kSingle, kLongLong, kDouble };

  // --- Output ---
  void OutputText(M& m, int file, std::span<const std::uint8_t> text);
  void OutputText(M& m, int file, std::string_view text);
  void PrintNumberText(M& m, std::string text);
  void PrintSpaces(M& m, int file, int n);
  void PrintComma(M& m);
  void PrintTab(M& m);
  void PrintNewLine(M& m, int file);
  void WriteItem(M& m, const std::vector<std::uint8_t>& item);

  // --- Input ---
  std::string KeyboardLine(M& m);
  void InputStart(M& m);
  void InputCount(M& m);
  void InputNumber(M& m, Item item);
  void InputString(M& m, bool extended);
  void InputBlock(M& m);
  void InputChars(M& m);
  void LineInput(M& m, bool extended);
  // Reads one numeric typed item from the file on top of the stack into the result slot.
  void ReadFileNumber(M& m, int file, Item item, std::uint32_t slot);
  bool ReadKeyboardNumber(M& m, Item item, std::uint32_t slot);
  // Removes the consumed characters, then a comma and the white space after it.
  void ConsumeKeyboard(std::size_t n);

  // --- Files ---
  void Open(M& m, bool free, bool aligned);

  FileTable& files_;
  // Items delivered by the INPUT statement under way; the bitwise complement while an item is
  // read and after an item failed.
  std::int32_t inputCount_ = 0;
  // What is left of the keyboard line of the INPUT statement.
  std::string keyboardLine_;
};

}  // namespace kx
