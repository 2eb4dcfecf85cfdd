// What the machine needs of the text console: the cursor it mirrors after every instruction
// that may change CursorX/CursorY, the clear of a reset, the keys the terminal calls read and
// the hand-over of the terminal to a command the program runs, and the text output of PRINT
// and the keyboard line on the console's cell buffer. The console itself lives in services/;
// the machine only points to it.
#pragma once

#include <cstdint>
#include <span>

namespace kx {

// One character cell: the character byte and the attribute byte (low 4 bits foreground, high 4
// bits background, console colour numbering: bit 0 blue, bit 1 green, bit 2 red, bit 3 bright).
struct Cell {
  std::uint8_t ch = ' ';
  std::uint8_t attr = 7;
  bool operator==(const Cell&) const = default;
};

// The program's text-output variables CursorX, CursorY (1-based), FgCol and BgCol. The machine
// copies its system variables in and out around each buffer operation.
struct TextCursor {
  std::int32_t x = 1;
  std::int32_t y = 1;
  std::int32_t fg = 7;
  std::int32_t bg = 0;
};

class ConsolePort {
 public:
  virtual ~ConsolePort() = default;
  // Moves the cursor to a 0-based column and row; out-of-range values are clamped.
  virtual void SetCursor(int column, int row) = 0;
  virtual int CursorColumn() const = 0;
  virtual int CursorRow() const = 0;
  // Fills the whole buffer with spaces of the attribute and homes the cursor.
  virtual void Clear(std::uint8_t attribute) = 0;
  virtual void Refresh() = 0;
  // Removes the oldest key code, waiting up to timeoutMs; 0 when none arrived in time.
  virtual std::uint16_t ReadKey(std::uint32_t timeoutMs) {
    (void)timeoutMs;
    return 0;
  }
  // Hands the terminal back as the user had it (line input, echo, normal colours) while a
  // command runs, and takes it again afterwards, redrawing the screen.
  virtual void SuspendForCommand() {}
  virtual void ResumeAfterCommand() {}

  // --- Text output on the cell buffer (a console without one ignores it) ---
  virtual int Width() const { return 80; }
  virtual int Height() const { return 25; }
  // Stores the bytes at the cursor, taking new lines at the edges (no byte is a control).
  virtual void PutChars(TextCursor& cursor, std::span<const std::uint8_t> bytes) {
    (void)cursor;
    (void)bytes;
  }
  // CursorX := 1, CursorY += 1, scrolling while CursorY is below the last row.
  virtual void NewLine(TextCursor& cursor) {
    cursor.x = 1;
    cursor.y = cursor.y < 1 ? 2 : cursor.y + 1;
    if (cursor.y > Height()) cursor.y = Height();
  }
  // Rows move up by one, the last one becomes blank; CursorY -= 1.
  virtual void Scroll(TextCursor& cursor) { --cursor.y; }
  // One cell (0-based column and row inside the buffer).
  virtual Cell CellAt(int column, int row) const {
    (void)column;
    (void)row;
    return {};
  }
  virtual void SetCell(int column, int row, Cell cell) {
    (void)column;
    (void)row;
    (void)cell;
  }
};

}  // namespace kx
