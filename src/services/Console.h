// The text console seen by the machine: a cell buffer that the program's output changes, a
// screen that shows it on request, and a queue of key codes filled by an input thread.
#pragma once

#include <cstdint>
#include <span>

#include "services/CellBuffer.h"

namespace kx {

class Console {
 public:
  // Timeout meaning "wait until a key arrives".
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

  virtual ~Console() = default;

  // Moves all pending input into the key queue.
  virtual void PumpInput() = 0;
  // Waits up to timeoutMs for a key to be queued; true when one is.
  virtual bool WaitForInput(std::uint32_t timeoutMs) = 0;
  // Removes the oldest key code, waiting up to timeoutMs; 0 when none arrived in time.
  virtual std::uint16_t ReadKey(std::uint32_t timeoutMs) = 0;
  // A window to bring to the front when keys are next awaited (no windows here: kept only).
  virtual void SetForegroundTarget(std::uintptr_t window) = 0;
  // Shows the whole cell buffer and puts the screen cursor at the buffer cursor.
  virtual void Refresh() = 0;
  // Blanks the screen (spaces of attribute 7) without touching the buffer.
  virtual void ClearScreenDirect() = 0;
  // Sets the buffer cursor (0-based, kept inside the buffer) and refreshes.
  virtual void SetCursor(int column, int row) = 0;

  // Attaches to the screen with the requested size (0 = the screen's own) and starts input.
  virtual void SetUp(int width, int height) = 0;
  // Stops input and hands the terminal back as it was; safe to call at any time, any number
  // of times.
  virtual void Restore() noexcept = 0;

  // The cell buffer the program's output works on (PutChars, NewLine, Scroll, Clear).
  virtual CellBuffer& Buffer() = 0;
};

}  // namespace kx
