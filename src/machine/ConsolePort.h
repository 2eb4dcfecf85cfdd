// What the machine needs of the text console: the cursor it mirrors after every instruction
// that may change CursorX/CursorY, the clear of a reset, the keys the terminal calls read and
// the hand-over of the terminal to a command the program runs. The console itself lives in
// services/; the machine only points to it.
#pragma once

#include <cstdint>

namespace kx {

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
};

}  // namespace kx
