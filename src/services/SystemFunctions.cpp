/*
 * Carries out the system-call instructions for files, directories and the PRINT, WRITE# and INPUT
 * statements. Call maps a selector to a handler that pops its operands from the machine stack, in
 * reverse order of pushing, and pushes any result. Output and input go to the console cursor when
 * the file number is 0. Otherwise they go through FileTable, either as requests to a card file or
 * as bytes of a host file, where numbers and strings travel as tagged big-endian items. An INPUT
 * statement starts with InputStart, which resets inputCount_ and, for the keyboard, fills
 * keyboardLine_; the item readers after it share both, and InputCount reports how many items were
 * read.
 */
#include "services/SystemFunctions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/ByteOrder.h"
#include "base/Codes.h"
#include "base/Exceptions.h"
#include "machine/ConsolePort.h"
#include "machine/IntegerText.h"
#include "machine/Machine.h"
#include "machine/NumberText.h"
#include "machine/RealInstructions.h"
#include "machine/Strings.h"
#include "services/FileTable.h"

namespace kx {

namespace {

using M = TerminalMachine;
using ByteVector = std::vector<std::uint8_t>;

using namespace card_file;

// Typed item tags.
enum Tag : std::uint8_t {
  // Tag 1 holds one unsigned byte, and tags 2, 3 and 7 hold signed big-endian integers of 2, 4 and
  // 8 bytes. Tags 4 and 8 hold the big-endian bits of a Single and a Double, and tags 5 and 6 hold
  // a string behind a 1-byte or 2-byte length.
  kTagByte = 1,
  kTagWord = 2,
  kTagLong = 3,
  kTagSingle = 4,
  kTagShortString = 5,
  kTagString = 6,
  kTagLongLong = 7,
  kTagDouble = 8,
};

// A line read from a host file holds at most this many characters.
constexpr std::size_t kMaxFileLine = 65532;
// PRINT's comma advances to the next 14-column zone; zones begin at columns 1, 15, 29 and so on.
constexpr int kZoneWidth = 14;

[[noreturn]] void Fail(std::uint16_t code) { throw FileException(code); }

// Space, tab, line feed, vertical tab, form feed and carriage return.
bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reinterpreting views with no copy: the result is valid only while the viewed bytes live.
std::string_view Text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes of a popped string (NUL bytes kept: a name holding one is refused by the file layer).
std::string PopText(M& m) {
  const StringData s = Resolve(m, PopStringRef(m));
  return std::string(reinterpret_cast<const char*>(StringBytes(m, s)), s.length);
}

// Only the low 16 bits count, read as signed: a popped 0xFFFF gives -1.
std::int16_t PopInteger(M& m) { return static_cast<std::int16_t>(m.PopI()); }

// The file number a PRINT, WRITE# or INPUT statement keeps on top of the stack.
int PeekFile(M& m) {
  // Reads the top 16-bit word without popping it, after CheckStack confirms two bytes are there,
  // so the file number stays for the statement's later items.
  m.CheckStack(-2);
  return static_cast<std::int16_t>(m.Read16(m.sp - 2u));
}

// Pushes the neutral result of a function and returns where it lies, to be overwritten.
std::uint32_t PushNeutral16(M& m, std::uint16_t v) {
  // The neutral value is pushed before the file-table call that computes the real one, so if that
  // call throws, the stack already holds the neutral result.
  const std::uint32_t at = m.sp;
  m.PushI(v);
  return at;
}
std::uint32_t PushNeutral32(M& m, std::uint32_t v) {
  const std::uint32_t at = m.sp;
  m.PushL(v);
  return at;
}

// The cursor variables, read as unsigned as the console reads them: a value outside the screen
// means a new line or a scroll there, never a cell outside the buffer.
TextCursor ReadCursor(M& m) {
  // Positions are 1-based (the console receives x - 1 and y - 1); PrintComma and KeyboardLine
  // treat a 0 as 1.
  return {m.SysWord(sys::kCursorX), m.SysWord(sys::kCursorY), m.SysByte(sys::kFgCol),
          m.SysByte(sys::kBgCol)};
}
void WriteCursor(M& m, const TextCursor& cursor) {
  m.SetSysWord(sys::kCursorX, static_cast<std::uint16_t>(cursor.x));
  m.SetSysWord(sys::kCursorY, static_cast<std::uint16_t>(cursor.y));
}

void ConsoleNewLine(M& m, TextCursor& cursor) {
  if (m.console != nullptr) {
    m.console->NewLine(cursor);
  } else {
    // Without a console a new line is only simulated: x returns to 1 and y advances from at least
    // row 1, so a y of 0 becomes 2.
    cursor.x = 1;
    cursor.y = std::max(cursor.y, 1) + 1;
  }
}

void ConsolePut(M& m, TextCursor& cursor, std::span<const std::uint8_t> bytes) {
  if (m.console != nullptr) {
    m.console->PutChars(cursor, bytes);
  } else {
    // Without a console the text goes nowhere; only the column advances by its length.
    cursor.x += static_cast<std::int32_t>(bytes.size());
  }
}

int ConsoleWidth(M& m) { return m.console != nullptr ? m.console->Width() : 80; }

FileSlot& PrepareWrite(FileTable& files, int file) {
  // The number becomes the table's current file before the slot is prepared; PrepareRead below
  // does the same for reading.
  files.currentFile = static_cast<std::uint16_t>(file);
  return files.PrepareWrite(true);
}
FileSlot& PrepareRead(FileTable& files, int file) {
  files.currentFile = static_cast<std::uint16_t>(file);
  return files.PrepareRead(true);
}

// Exactly n bytes from a host file, else feReadError.
void ReadExactly(FileSlot& slot, std::uint8_t* to, std::size_t n) {
  if (slot.host->Read(to, n) != n) Fail(feReadError);
}
int ReadByteOrFail(FileSlot& slot) {
  const int b = slot.host->ReadByte();
  if (b < 0) Fail(feReadError);
  return b;
}

// The length of a typed string item (tag 5 or 6) read from a host file.
std::size_t ReadStringHeader(FileSlot& slot) {
  const int tag = ReadByteOrFail(slot);
  // Tag 5 is followed by a 1-byte length and tag 6 by a 2-byte big-endian one; any other tag is a
  // read error.
  if (tag == kTagShortString) return static_cast<std::size_t>(ReadByteOrFail(slot));
  if (tag != kTagString) Fail(feReadError);
  std::uint8_t length[2];
  ReadExactly(slot, length, 2);
  const std::uint16_t n = be::Load16(length);
  if (n >= 0x8000) Fail(feReadError);
  return n;
}

void Append(ByteVector& to, std::uint64_t v, int bytes) {
  // Most significant byte first: Append with v = 0x1234 and bytes = 2 adds 0x12 then 0x34.
  for (int i = bytes - 1; i >= 0; --i) to.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// ---- Typed items -------------------------------------------------------------------------------

std::vector<std::uint8_t> TypedInteger(std::int64_t v, bool longLong) {
  ByteVector item;
  // Picks the smallest tag that holds the value: 200 gives 01 C8, -1 gives 02 FF FF (negatives
  // never take the byte tag), and 70000 gives 03 00 01 11 70.
  if (v >= 0 && v <= 255) {
    item.push_back(kTagByte);
    Append(item, static_cast<std::uint64_t>(v), 1);
  } else if (v >= -32768 && v <= 32767) {
    item.push_back(kTagWord);
    Append(item, static_cast<std::uint64_t>(v), 2);
  } else if (!longLong || (v >= std::numeric_limits<std::int32_t>::min() &&
                           v <= std::numeric_limits<std::int32_t>::max())) {
    // Without longLong, every value outside the word range lands here, since it came from a 32-bit
    // long.
    item.push_back(kTagLong);
    Append(item, static_cast<std::uint64_t>(v), 4);
  } else {
    // Only a longLong value beyond the 32-bit range takes the 8-byte tag.
    item.push_back(kTagLongLong);
    Append(item, static_cast<std::uint64_t>(v), 8);
  }
  return item;
}

std::vector<std::uint8_t> TypedSingle(float v) {
  ByteVector item{kTagSingle};
  Append(item, std::bit_cast<std::uint32_t>(v), 4);
  return item;
}

std::vector<std::uint8_t> TypedDouble(double v) {
  ByteVector item{kTagDouble};
  Append(item, std::bit_cast<std::uint64_t>(v), 8);
  return item;
}

std::vector<std::uint8_t> TypedString(std::span<const std::uint8_t> bytes) {
  ByteVector item;
  // Strings of up to 255 bytes take tag 5 with a 1-byte length; longer ones take tag 6 with a
  // 2-byte length.
  if (bytes.size() < 256) {
    item.push_back(kTagShortString);
    Append(item, bytes.size(), 1);
  } else {
    item.push_back(kTagString);
    Append(item, bytes.size(), 2);
  }
  item.insert(item.end(), bytes.begin(), bytes.end());
  return item;
}

std::int32_t TypedNumber::AsLong() const {
  // Reals truncate toward zero, so 3.9 gives 3 and -3.9 gives -3. NaN and anything outside the
  // 32-bit range give INT32_MIN.
  if (tag == kTagSingle || tag == kTagDouble) {
    // NaN fails both comparisons.
    if (!(real > -2147483649.0 && real < 2147483648.0)) {
      return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(real);
  }
  // Integers keep only their low 32 bits: a stored 0x100000005 reads as 5.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(integer));
}

std::int64_t TypedNumber::AsLongLong() const {
  if (tag == kTagSingle || tag == kTagDouble) {
    // Reals in [-2^63, 2^63) truncate toward zero; NaN and all others give INT64_MIN.
    if (!(real >= -0x1p63 && real < 0x1p63)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(real);
  }
  return integer;
}

float TypedNumber::AsSingle() const {
  if (tag != kTagSingle && tag != kTagDouble) return static_cast<float>(integer);
  if (std::isnan(real)) return std::numeric_limits<float>::quiet_NaN();
  // Magnitudes that round beyond the largest Single are infinities.
  if (std::fabs(real) >= real::kSingleOverflowLimit) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    return real > 0 ? kInfinity : -kInfinity;
  }
  return static_cast<float>(real);
}

double TypedNumber::AsDouble() const {
  if (tag != kTagSingle && tag != kTagDouble) return static_cast<double>(integer);
  return real;
}

KeyboardInteger ScanKeyboardInteger(std::string_view text, int bits) {
  KeyboardInteger result;
  // Accepts an optional '-' and then decimal digits, with no '+' and no leading blanks; the scan
  // stops at the first non-digit.
  const bool negative = !text.empty() && text[0] == '-';
  std::size_t at = negative ? 1 : 0;
  const std::size_t digits = at;
  // For 32 bits the magnitude may reach 2147483647, or 2147483648 after a '-'; for 64 bits the
  // same holds around 2^63.
  const std::uint64_t limit = bits == 64 ? std::uint64_t{1} << 63 : std::uint64_t{1} << 31;
  const std::uint64_t maximum = negative ? limit : limit - 1;
  std::uint64_t magnitude = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    // Saturates instead of wrapping: once another digit would pass the maximum, the magnitude
    // stays there. So "99999999999" at 32 bits yields 2147483647 and still consumes all 11
    // characters.
    magnitude = magnitude > (maximum - digit) / 10 ? maximum : magnitude * 10 + digit;
    ++at;
  }
  // No digit at all, as in an empty text or a lone '-', leaves consumed at 0 and the default
  // value.
  if (at == digits) return result;
  result.consumed = at;
  // Negation happens in unsigned arithmetic, so a magnitude of 2^31 becomes -2147483648 without
  // signed overflow.
  result.value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return result;
}

// ---- Output ------------------------------------------------------------------------------------

void SystemFunctions::OutputText(M& m, int file, std::span<const std::uint8_t> text) {
  // File 0 is the console: text is placed at the cursor kept in the system variables, and the
  // moved cursor is stored back.
  if (file == 0) {
    TextCursor cursor = ReadCursor(m);
    ConsolePut(m, cursor, text);
    WriteCursor(m, cursor);
    return;
  }
  // The slot is prepared even for empty text, so an unusable file number fails before the early
  // return.
  FileSlot& slot = PrepareWrite(files_, file);
  if (text.empty()) return;
  const std::string_view chars = Text(text);
  // slot.column is the 1-based column the next character will take: after "ab\ncd" it is 5 - 2 =
  // 3. Without a line feed, the length is added.
  const std::size_t lastLineFeed = chars.rfind('\n');
  if (lastLineFeed != std::string_view::npos) {
    slot.column = static_cast<std::uint16_t>(text.size() - lastLineFeed);
  } else {
    slot.column = static_cast<std::uint16_t>(slot.column + text.size());
  }
  if (slot.IsCardFile()) {
    // A card file takes at most 255 bytes per write, sent as one kWriteBytes request.
    if (text.size() > 255) Fail(feRecordTooLong);
    files_.ExpectReply(files_.OpenFileRequest(slot, kWriteBytes, 1, text), 0);
    return;
  }
  // Line feeds reach a host file as carriage return and line feed.
  ByteVector bytes;
  // The reserve covers up to 16 inserted carriage returns before the vector grows.
  bytes.reserve(text.size() + 16);
  for (std::uint8_t b : text) {
    if (b == 0x0A) bytes.push_back(0x0D);
    bytes.push_back(b);
  }
  if (!slot.host->Write(bytes.data(), bytes.size())) Fail(feWriteError);
}

void SystemFunctions::OutputText(M& m, int file, std::string_view text) {
  OutputText(m, file, Bytes(text));
}

// A number's text: a leading space unless it starts with '-', always a trailing space.
void SystemFunctions::PrintNumberText(M& m, std::string text) {
  // "5" prints as " 5 " and "-5" as "-5 ", to the file whose number is on top of the stack.
  if (text.empty() || text[0] != '-') text.insert(text.begin(), ' ');
  text += ' ';
  OutputText(m, PeekFile(m), text);
}

void SystemFunctions::PrintSpaces(M& m, int file, int n) {
  // A count of 0 or less still goes through OutputText, so the file is prepared and checked with
  // nothing written.
  if (n <= 0) return OutputText(m, file, std::string_view());
  OutputText(m, file, std::string(static_cast<std::size_t>(n), ' '));
}

void SystemFunctions::PrintComma(M& m) {
  const int file = PeekFile(m);
  if (file != 0) {
    const FileSlot& slot = PrepareWrite(files_, file);
    // The file's own column picks the zone: at column 5, 14 - ((5 + 13) % 14) = 10 spaces reach
    // column 15. At a zone start such as 15, a whole zone of 14 spaces is written.
    return PrintSpaces(m, file, kZoneWidth - ((slot.column + kZoneWidth - 1) % kZoneWidth));
  }
  TextCursor cursor = ReadCursor(m);
  // A cursor of 0 is taken as column or row 1.
  if (cursor.x == 0) cursor.x = 1;
  if (cursor.y == 0) cursor.y = 1;
  const int width = ConsoleWidth(m);
  // At or past the last column, the comma only starts a new line.
  if (cursor.x >= width) {
    ConsoleNewLine(m, cursor);
    return WriteCursor(m, cursor);
  }
  // Same zone arithmetic as for files: x = 20 gives 14 - (33 % 14) = 9 spaces, ending at column
  // 29.
  int k = kZoneWidth - ((cursor.x + kZoneWidth - 1) % kZoneWidth);
  // The last zone is cut at the screen edge. With width 80 and x = 71, k = 14 would pass 80, so k
  // becomes 10 and the cursor ends at column 81.
  if (cursor.x + k > width) k = width - cursor.x + 1;
  // The normalised cursor is stored because PrintSpaces rereads it from the system variables.
  WriteCursor(m, cursor);
  PrintSpaces(m, 0, k);
}

void SystemFunctions::PrintTab(M& m) {
  // TAB's column is popped and clamped to 1..255; the file number below it stays on the stack.
  const int n = std::clamp<int>(PopInteger(m), 1, 255);
  const int file = PeekFile(m);
  if (file == 0) {
    TextCursor cursor = ReadCursor(m);
    // Past the column, the console moves to a new line first; then n - x spaces reach column n,
    // and none are written when already there.
    if (cursor.x > n) {
      ConsoleNewLine(m, cursor);
      WriteCursor(m, cursor);
    }
    return PrintSpaces(m, 0, n - cursor.x);
  }
  FileSlot& slot = PrepareWrite(files_, file);
  // A card file gets the column as a 2-byte big-endian kTabToColumn request, and the slot records
  // it without spaces being written.
  if (slot.IsCardFile()) {
    ByteVector column;
    Append(column, static_cast<std::uint64_t>(n), 2);
    files_.ExpectReply(files_.OpenFileRequest(slot, kTabToColumn, 1, column), 0);
    slot.column = static_cast<std::uint16_t>(n);
    return;
  }
  // A host file past the column gets a line feed, which sets its column to 1, so n - 1 spaces
  // follow: TAB(10) at column 12 ends at column 10 of the next line.
  if (slot.column > n) PrintNewLine(m, file);
  PrintSpaces(m, file, n - slot.column);
}

void SystemFunctions::PrintNewLine(M& m, int file) {
  // A file gets a line feed, written as CR LF to a host file, and its column resets to 1.
  if (file != 0) return OutputText(m, file, std::string_view("\n"));
  TextCursor cursor = ReadCursor(m);
  ConsoleNewLine(m, cursor);
  WriteCursor(m, cursor);
}

void SystemFunctions::WriteItem(M& m, const std::vector<std::uint8_t>& item) {
  // WRITE# items go out whole: to a card file as one kWriteBytes request, to a host file as raw
  // tagged bytes.
  FileSlot& slot = PrepareWrite(files_, PeekFile(m));
  if (slot.IsCardFile()) {
    // An item too long for the card command buffer fails as a command that is too long.
    files_.ExpectReply(files_.OpenFileRequest(slot, kWriteBytes, 1, item), 0);
    return;
  }
  if (!slot.host->Write(item.data(), item.size())) Fail(feWriteError);
}

// ---- Input -------------------------------------------------------------------------------------

std::string SystemFunctions::KeyboardLine(M& m) {
  std::string line;
  ConsolePort* console = m.console;
  TextCursor cursor = ReadCursor(m);
  const int width = ConsoleWidth(m);
  const int height = console != nullptr ? console->Height() : 25;
  // The cursor is normalised before input: column 0 becomes 1 and a column past the width wraps to
  // the next row. A row past the height is set just below the screen and scrolled, or set to the
  // last row when there is no console.
  if (cursor.x == 0) cursor.x = 1;
  if (cursor.x > width) {
    cursor.x = 1;
    cursor.y += 1;
  }
  if (cursor.y == 0) cursor.y = 1;
  if (cursor.y > height) {
    cursor.y = height + 1;
    if (console != nullptr) {
      console->Scroll(cursor);
    } else {
      cursor.y = height;
    }
  }
  WriteCursor(m, cursor);
  // Without a console nothing can be typed, so the line is empty.
  if (console == nullptr) return line;

  // The row's cells are saved so that Backspace can restore what a typed character covered.
  std::vector<Cell> saved(static_cast<std::size_t>(width));
  for (int column = 0; column < width; ++column) {
    saved[static_cast<std::size_t>(column)] = console->CellAt(column, cursor.y - 1);
  }
  // Typed characters take the colours from FgCol and BgCol: background in the high nibble,
  // foreground in the low one.
  const auto attribute = static_cast<std::uint8_t>((cursor.bg * 16) | cursor.fg);
  for (;;) {
    // Before each key, the console cursor is placed (0-based) and the screen refreshed, so the
    // typed text shows.
    console->SetCursor(cursor.x - 1, cursor.y - 1);
    console->Refresh();
    const std::uint16_t key = console->ReadKey(0xFFFFFFFF);
    // 0: the input has ended and no key can come; the line ends as with Enter.
    if (key == 13 || key == 0) {
      // Enter moves the cursor to a new line, which is stored and shown before the line returns
      // without the Enter.
      console->NewLine(cursor);
      WriteCursor(m, cursor);
      console->SetCursor(cursor.x - 1, cursor.y - 1);
      console->Refresh();
      return line;
    }
    // Backspace (8) removes only typed characters, so the cursor never moves left of where input
    // began.
    if (key == 8) {
      if (!line.empty()) {
        line.pop_back();
        cursor.x -= 1;
        console->SetCell(cursor.x - 1, cursor.y - 1, saved[static_cast<std::size_t>(cursor.x - 1)]);
      }
    } else if (key <= 254 && cursor.x <= width) {
      // Keys up to 254 are typed while the cursor is on screen. At width 80 the character in
      // column 80 is accepted, moving x to 81, and later keys are dropped until a Backspace.
      line += static_cast<char>(key);
      console->SetCell(cursor.x - 1, cursor.y - 1, Cell{static_cast<std::uint8_t>(key), attribute});
      cursor.x += 1;
    }
    // The cursor variables follow every key, so the interpreter sees the position even in
    // mid-line.
    WriteCursor(m, cursor);
  }
}

void SystemFunctions::InputStart(M& m) {
  const int file = PeekFile(m);
  // A new statement resets the count of items read and makes its file current; only the keyboard
  // reads a line up front.
  inputCount_ = 0;
  files_.currentFile = static_cast<std::uint16_t>(file);
  if (file != 0) return;
  keyboardLine_ = KeyboardLine(m);
  // Leading blanks of the typed line are dropped before the first item scans it.
  const auto start = std::find_if_not(keyboardLine_.begin(), keyboardLine_.end(), IsWhiteSpace);
  keyboardLine_.erase(keyboardLine_.begin(), start);
}

void SystemFunctions::InputCount(M& m) {
  // After a failed item the count holds ~n, so ~ recovers n, the number of items read before it.
  // The result overwrites the word on top of the stack in place.
  const int count = inputCount_ < 0 ? ~inputCount_ : inputCount_;
  m.CheckStack(-2);
  m.Write16(m.sp - 2u, static_cast<std::uint16_t>(count));
}

void SystemFunctions::ConsumeKeyboard(std::size_t n) {
  keyboardLine_.erase(0, n);
  // After an item, a following comma and the blanks after it are removed: "12, 34" minus "12"
  // leaves "34". Any other character stays and stops the next number scan.
  if (keyboardLine_.empty() || keyboardLine_[0] != ',') return;
  std::size_t end = 1;
  while (end < keyboardLine_.size() && IsWhiteSpace(keyboardLine_[end])) ++end;
  keyboardLine_.erase(0, end);
}

bool SystemFunctions::ReadKeyboardNumber(M& m, Item item, std::uint32_t slot) {
  switch (item) {
    case Item::kLong:
    case Item::kLongLong: {
      const KeyboardInteger v = ScanKeyboardInteger(keyboardLine_, item == Item::kLong ? 32 : 64);
      // When nothing is scanned, the pushed zero and the unconsumed line stay as they are.
      if (v.consumed == 0) return false;
      if (item == Item::kLong) {
        // A Long keeps the low 32 bits, which the 32-bit saturation already holds in range.
        m.Write32(slot, static_cast<std::uint32_t>(v.value));
      } else {
        m.Write64(slot, static_cast<std::uint64_t>(v.value));
      }
      ConsumeKeyboard(v.consumed);
      return true;
    }
    case Item::kSingle:
    case Item::kDouble: {
      // NumberLength gives the number's extent; the Single or Double is parsed from that prefix
      // only.
      const std::size_t k = NumberLength(keyboardLine_);
      if (k == 0) return false;
      const std::string_view number = std::string_view(keyboardLine_).substr(0, k);
      if (item == Item::kSingle) {
        m.Write32(slot, real::SingleBits(ScanSingle(number)));
      } else {
        m.Write64(slot, real::DoubleBits(ScanDouble(number)));
      }
      ConsumeKeyboard(k);
      return true;
    }
  }
  return false;
}

void SystemFunctions::ReadFileNumber(M& m, int file, Item item, std::uint32_t slot) {
  FileSlot& entry = PrepareRead(files_, file);
  const bool wide = item == Item::kLongLong || item == Item::kDouble;
  if (entry.IsCardFile()) {
    // kOp is indexed by the Item value, so its order must match the values of kLong, kSingle,
    // kLongLong and kDouble.
    static constexpr std::uint8_t kOp[] = {kReadLong, kReadSingle, kReadLongLong, kReadDouble};
    const FileBytes reply =
        files_.OpenFileRequest(entry, kOp[static_cast<int>(item)], wide ? 9 : 5);
    files_.ExpectReply(reply, wide ? 8 : 4);
    // The card's value as it is, in the item's own type.
    std::memcpy(m.StoreSpan(slot, reply.size()), reply.data(), reply.size());
    return;
  }
  TypedNumber number;
  // A host file holds a tagged item of any type, which TypedNumber converts to the requested type
  // below, so a Double item may read a tagged byte.
  number.tag = static_cast<std::uint8_t>(ReadByteOrFail(entry));
  std::uint8_t content[8];
  switch (number.tag) {
    case kTagByte:
      ReadExactly(entry, content, 1);
      number.integer = content[0];
      break;
    case kTagWord:
      ReadExactly(entry, content, 2);
      number.integer = static_cast<std::int16_t>(be::Load16(content));
      break;
    case kTagLong:
      ReadExactly(entry, content, 4);
      number.integer = static_cast<std::int32_t>(be::Load32(content));
      break;
    case kTagLongLong:
      ReadExactly(entry, content, 8);
      number.integer = static_cast<std::int64_t>(be::Load64(content));
      break;
    case kTagSingle:
      ReadExactly(entry, content, 4);
      number.real = std::bit_cast<float>(be::Load32(content));
      break;
    case kTagDouble:
      ReadExactly(entry, content, 8);
      number.real = std::bit_cast<double>(be::Load64(content));
      break;
    // An unknown tag fails before any value is stored.
    default:
      Fail(feReadError);
  }
  switch (item) {
    case Item::kLong:
      return m.Write32(slot, static_cast<std::uint32_t>(number.AsLong()));
    case Item::kLongLong:
      return m.Write64(slot, static_cast<std::uint64_t>(number.AsLongLong()));
    case Item::kSingle:
      return m.Write32(slot, real::SingleBits(number.AsSingle()));
    case Item::kDouble:
      return m.Write64(slot, real::DoubleBits(number.AsDouble()));
  }
}

void SystemFunctions::InputNumber(M& m, Item item) {
  const int file = PeekFile(m);
  // slot is where the pushed zero lies; a successful read overwrites it, and any failure leaves 0
  // as the item's value.
  const std::uint32_t slot = m.sp;
  if (item == Item::kLong || item == Item::kSingle) {
    m.PushL(0);
  } else {
    m.PushQ(0);
  }
  // After a failed item, every later item of the statement only pushes its zero.
  if (inputCount_ < 0) return;
  // inputCount_ goes from n to ~n = -n - 1 during the read, and to n + 1 on success: with 2 items
  // read it is -3, then 3. A false return or an exception leaves -3, which InputCount turns back
  // into 2.
  inputCount_ = ~inputCount_;
  if (file == 0) {
    if (!ReadKeyboardNumber(m, item, slot)) return;
  } else {
    ReadFileNumber(m, file, item, slot);
  }
  inputCount_ = -inputCount_;
}

void SystemFunctions::InputString(M& m, bool extended) {
  const StringRef dst = PopStringRef(m);
  const int file = PeekFile(m);
  // The destination is emptied first, so it holds an empty string if the read is skipped or
  // throws.
  StoreString(m, dst, {});
  if (inputCount_ < 0) return;
  if (file == 0) {
    // A keyboard string takes the whole rest of the line, commas included, and leaves nothing for
    // later items.
    StoreString(m, dst, keyboardLine_);
    keyboardLine_.clear();
    ++inputCount_;
    return;
  }
  inputCount_ = ~inputCount_;
  FileSlot& slot = PrepareRead(files_, file);
  if (slot.IsCardFile()) {
    const FileBytes reply =
        files_.OpenFileRequest(slot, extended ? kReadTypedStringExtended : kReadTypedString, 0);
    StoreString(m, dst, Text(reply));
  } else {
    // A host-file string is a tagged string item: the header's length, then that many bytes.
    ByteVector bytes(ReadStringHeader(slot));
    ReadExactly(slot, bytes.data(), bytes.size());
    StoreString(m, dst, Text(bytes));
  }
  inputCount_ = -inputCount_;
}

void SystemFunctions::InputBlock(M& m) {
  const std::int16_t address = PopInteger(m);
  const std::uint8_t n = m.PopB();
  const int file = PeekFile(m);
  // A negative address lies outside the memory as surely as one past its end.
  const std::uint64_t at = address < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(address);
  std::uint8_t* block = m.StoreSpan(at, n);
  // After a failed item, the block is only zeroed.
  if (inputCount_ < 0) {
    std::memset(block, 0, n);
    return;
  }
  inputCount_ = ~inputCount_;
  // A block can never come from the keyboard, and the count stays negative after this failure.
  if (file == 0) Fail(feInvalidFromKeyboard);
  FileSlot& slot = PrepareRead(files_, file);
  if (slot.IsCardFile()) {
    const FileBytes reply =
        files_.OpenFileRequest(slot, kReadBlock, FileTable::ReadLe(*slot.reader, n));
    // The card's reply must be exactly n bytes long.
    if (reply.size() != n) Fail(feReadError);
    // std::copy: the empty vector of a 0-byte block may hold a null pointer, which memcpy must
    // never see.
    std::copy(reply.begin(), reply.end(), m.StoreSpan(at, n));
  } else {
    // On a host file the block is a string item whose length must equal n.
    if (ReadStringHeader(slot) != n) Fail(feReadError);
    ByteVector bytes(n);
    ReadExactly(slot, bytes.data(), n);
    std::copy(bytes.begin(), bytes.end(), m.StoreSpan(at, n));
  }
  inputCount_ = -inputCount_;
}

void SystemFunctions::InputChars(M& m) {
  const StringRef dst = PopStringRef(m);
  const int file = PopInteger(m);
  // INPUT$ pops the destination, the file number and then the count; unlike the item readers, it
  // leaves inputCount_ alone.
  const std::uint16_t n = m.PopI();
  StoreString(m, dst, {});
  FileSlot& slot = PrepareRead(files_, file);
  if (slot.IsCardFile()) {
    const FileBytes reply =
        files_.OpenFileRequest(slot, kReadCharacters, FileTable::ReadLe(*slot.reader, n));
    return StoreString(m, dst, Text(reply));
  }
  ByteVector bytes(n);
  // A host file must supply all n bytes or the read fails, and the destination then stays empty.
  ReadExactly(slot, bytes.data(), n);
  StoreString(m, dst, Text(bytes));
}

void SystemFunctions::LineInput(M& m, bool extended) {
  const StringRef dst = PopStringRef(m);
  const int file = PopInteger(m);
  // File 0 takes the whole typed line as it is, leading blanks included.
  if (file == 0) return StoreString(m, dst, KeyboardLine(m));
  FileSlot& slot = PrepareRead(files_, file);
  if (slot.IsCardFile()) {
    const FileBytes reply =
        files_.OpenFileRequest(slot, extended ? kReadLineExtended : kReadLine, 0);
    return StoreString(m, dst, Text(reply));
  }
  std::string line;
  for (;;) {
    // Bytes are collected up to and including a line feed, the end of the file, or 65532
    // characters; a longer line continues at the next read.
    const int b = slot.host->ReadByte();
    if (b < 0) break;
    line += static_cast<char>(b);
    if (b == 0x0A || line.size() >= kMaxFileLine) break;
  }
  // Nothing read means the end of the file and fails. Otherwise every trailing CR and LF is
  // stripped, so "abc\r\n" gives "abc".
  if (line.empty()) Fail(feReadError);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  StoreString(m, dst, line);
}

// ---- Files -------------------------------------------------------------------------------------

void SystemFunctions::Open(M& m, bool free, bool aligned) {
  // The mode comes from the instruction's operand. The stack holds, from the top, the name, the
  // alignment when aligned, the record length, and for a fixed OPEN the file number.
  const std::uint8_t mode = m.OperandByte(1);
  const std::string name = PopText(m);
  std::uint8_t alignment = 0;
  if (aligned) {
    alignment = m.PopB();
    if (alignment > 16) Fail(feInvalidAlignment);
  }
  const std::uint16_t recordLength = m.PopI();
  if (!free) {
    files_.currentFile = m.PopI();
    return files_.OpenFile(name, recordLength, mode, alignment);
  }
  // A free OPEN returns its file number; 0xFFFF stays as the result if finding or opening a file
  // fails.
  const std::uint32_t result = PushNeutral16(m, 0xFFFF);
  const int file = files_.FirstFreeFile();
  files_.currentFile = static_cast<std::uint16_t>(file);
  files_.OpenFile(name, recordLength, mode, alignment);
  m.Write16(result, static_cast<std::uint16_t>(file));
}

// ---- Dispatch ----------------------------------------------------------------------------------

void SystemFunctions::Call(M& m, std::uint8_t selector) {
  // Operands are popped in reverse order of pushing: for 0x87 the new name is on top and the old
  // name below it.
  switch (selector) {
    case 0x80:
      return files_.MkDir(PopText(m));
    case 0x81:
      return files_.RmDir(PopText(m));
    case 0x82:
      return files_.ChDir(PopText(m));
    case 0x83: {
      const StringRef dst = PopStringRef(m);
      const std::string drive = PopText(m);
      // String results empty their variable first, so a failing call leaves it empty; 0x85, 0x91
      // and 0x92 do the same.
      StoreString(m, dst, {});
      return StoreString(m, dst, files_.CurDir(drive));
    }
    case 0x84: {
      const std::string pattern = PopText(m);
      const std::uint32_t result = PushNeutral16(m, 0);
      return m.Write16(result, static_cast<std::uint16_t>(files_.DirCount(pattern)));
    }
    case 0x85: {
      const StringRef dst = PopStringRef(m);
      const std::string pattern = PopText(m);
      const int index = PopInteger(m);
      StoreString(m, dst, {});
      return StoreString(m, dst, files_.DirEntry(pattern, index));
    }
    case 0x86:
      return files_.Kill(PopText(m));
    case 0x87: {
      const std::string newName = PopText(m);
      const std::string oldName = PopText(m);
      return files_.Name(oldName, newName);
    }
    case 0x88:
      return Open(m, false, false);
    case 0x89:
      return Open(m, true, false);
    case 0x8A:
      return files_.CloseFile(PopInteger(m));
    case 0x8B:
      return files_.CloseAllFiles();
    case 0x8C: {
      const std::uint32_t result = PushNeutral16(m, 0xFFFF);
      return m.Write16(result, static_cast<std::uint16_t>(files_.FirstFreeFile()));
    }
    case 0x8D: {
      const int file = PopInteger(m);
      const std::uint32_t result = PushNeutral32(m, 0xFFFFFFFF);
      return m.Write32(result, static_cast<std::uint32_t>(files_.Lof(file)));
    }
    case 0x8E: {
      const int file = PopInteger(m);
      const std::uint32_t result = PushNeutral32(m, 0);
      return m.Write32(result, static_cast<std::uint32_t>(files_.Loc(file)));
    }
    case 0x8F: {
      // The 32-bit position is on top and the file number below it; 0x92 and 0x94 keep this order
      // beneath their other operands.
      const auto position = static_cast<std::int32_t>(m.PopL());
      return files_.Seek(PopInteger(m), position);
    }
    case 0x90: {
      const int file = PopInteger(m);
      const std::uint32_t result = PushNeutral16(m, 0xFFFF);
      return m.Write16(result, static_cast<std::uint16_t>(files_.Eof(file)));
    }
    case 0x91: {
      const StringRef dst = PopStringRef(m);
      const std::int16_t n = PopInteger(m);
      const int file = PopInteger(m);
      StoreString(m, dst, {});
      return StoreString(m, dst, Text(files_.Get(file, n)));
    }
    case 0x92: {
      const StringRef dst = PopStringRef(m);
      const std::int16_t n = PopInteger(m);
      const auto position = static_cast<std::int32_t>(m.PopL());
      const int file = PopInteger(m);
      StoreString(m, dst, {});
      return StoreString(m, dst, Text(files_.GetAt(file, position, n)));
    }
    case 0x93: {
      const std::string data = PopText(m);
      return files_.Put(PopInteger(m), Bytes(data));
    }
    case 0x94: {
      const std::string data = PopText(m);
      const auto position = static_cast<std::int32_t>(m.PopL());
      return files_.PutAt(PopInteger(m), position, Bytes(data));
    }
    case 0x95:
      return InputStart(m);
    case 0x96:
      return InputCount(m);
    case 0x97:
      return InputChars(m);
    case 0x98:
      return InputNumber(m, Item::kLong);
    case 0x99:
      return InputNumber(m, Item::kSingle);
    case 0x9A:
      return InputString(m, false);
    case 0x9B:
      return InputBlock(m);
    case 0x9C:
      return LineInput(m, false);
    case 0x9D:
      // WRITE# of a Long pops 32 bits and takes the smallest fitting tag; 0xAE does the same with
      // 64 bits.
      return WriteItem(m, TypedInteger(static_cast<std::int32_t>(m.PopL()), false));
    case 0x9E:
      return WriteItem(m, TypedSingle(real::PopSingle(m)));
    case 0x9F:
      return WriteItem(m, TypedString(Bytes(PopText(m))));
    case 0xA0:
      // PRINT of a number prints its text with the spacing of PrintNumberText.
      return PrintNumberText(m, DecimalText(static_cast<std::int32_t>(m.PopL())));
    case 0xA1:
      return PrintNumberText(m, FormatSingle(real::PopSingle(m)));
    case 0xA2: {
      const std::string text = PopText(m);
      return OutputText(m, PeekFile(m), text);
    }
    case 0xA3: {
      // SPC's count is clamped to 0..255, while TAB in PrintTab clamps to 1..255.
      const int n = std::clamp<int>(PopInteger(m), 0, 255);
      return PrintSpaces(m, PeekFile(m), n);
    }
    case 0xA4:
      return PrintComma(m);
    case 0xA5:
      return PrintTab(m);
    case 0xA6:
      return PrintNewLine(m, PeekFile(m));
    case 0xA7: {
      const std::string name = PopText(m);
      // The name lies above two bytes, and the control code comes from the instruction's operand.
      const std::uint8_t top = m.PopB();
      const std::uint8_t below = m.PopB();
      return files_.CardFileControl(m.OperandByte(1), name, top, below);
    }
    case 0xA8: {
      const std::uint32_t address = m.PopL();
      return files_.CardFileInfo(PopText(m), address);
    }
    case 0xA9: {
      const std::string name = PopText(m);
      const std::uint32_t result = PushNeutral16(m, 0);
      return m.Write16(result, files_.GetAttr(name));
    }
    case 0xAA: {
      const std::uint16_t attributes = m.PopI();
      return files_.SetAttr(PopText(m), attributes);
    }
    case 0xAB:
      return InputString(m, true);
    case 0xAC:
      return LineInput(m, true);
    case 0xAD:
      return InputNumber(m, Item::kLongLong);
    case 0xAE:
      return WriteItem(m, TypedInteger(static_cast<std::int64_t>(m.PopQ()), true));
    case 0xAF:
      return PrintNumberText(m, DecimalText(static_cast<std::int64_t>(m.PopQ())));
    case 0xB0:
      return InputNumber(m, Item::kDouble);
    case 0xB1:
      return WriteItem(m, TypedDouble(real::PopDouble(m)));
    case 0xB2:
      return PrintNumberText(m, FormatDouble(real::PopDouble(m)));
    case 0xB3:
      return Open(m, false, true);
    case 0xB4:
      return Open(m, true, true);
    default:
      // Any selector outside 0x80..0xB4 is a bad system call.
      m.RaisePCodeError(pcBadSystemCall);
  }
}

}  // namespace kx
