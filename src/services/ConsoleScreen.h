// Where the console's cell buffer is shown: a terminal driven by ANSI sequences, a plain-text
// transcript when standard output is not a terminal, or memory (tests).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "services/CellBuffer.h"

namespace kx {

struct ScreenSize {
  int width;
  int height;
};

class ConsoleScreen {
 public:
  virtual ~ConsoleScreen() = default;
  // The size used when the program asks for none.
  virtual ScreenSize DefaultSize() const = 0;
  // The buffer was sized and is about to be shown here.
  virtual void Attach(const CellBuffer& buffer) = 0;
  // Shows the buffer with the cursor at (column, row).
  virtual void Show(const CellBuffer& buffer, int column, int row) = 0;
  // Blanks the screen without touching the buffer.
  virtual void ClearDirect() = 0;
  // A row leaves the buffer (scrolled off or cleared).
  virtual void RowLeaving(std::span<const Cell> row) { (void)row; }
  // Last call: hands the screen back. Never throws.
  virtual void Detach(const CellBuffer& buffer) noexcept = 0;
  // True when the screen is a terminal that must be handed back while another program uses it.
  virtual bool OwnsTerminal() const { return false; }
};

// ANSI terminal on a file descriptor. Sends only the cells that changed since the last Show;
// every byte is written as its code page 437 glyph in UTF-8.
class TerminalScreen : public ConsoleScreen {
 public:
  explicit TerminalScreen(int fd) : fd_(fd) {}
  ScreenSize DefaultSize() const override;
  void Attach(const CellBuffer& buffer) override;
  void Show(const CellBuffer& buffer, int column, int row) override;
  void ClearDirect() override;
  void Detach(const CellBuffer& buffer) noexcept override;
  bool OwnsTerminal() const override { return true; }

  // The SGR sequence for a cell attribute (console colour numbering has red and blue swapped
  // against ANSI).
  static std::string AttributeSequence(std::uint8_t attr);

 private:
  void MoveTo(std::string& out, int column, int row);

  int fd_;
  int width_ = 0;  // visible part of the buffer
  int height_ = 0;
  std::vector<Cell> shown_;
  bool valid_ = false;  // shown_ matches the terminal
  int attr_ = -1;       // attribute in force on the terminal, -1 unknown
  int column_ = -1;     // terminal cursor, -1 unknown
  int row_ = -1;
  bool attached_ = false;
};

// Plain text: each row is written once, trailing blanks removed, when it leaves the screen or
// at the end.
class TranscriptScreen : public ConsoleScreen {
 public:
  explicit TranscriptScreen(int fd) : fd_(fd) {}
  ScreenSize DefaultSize() const override { return {80, 25}; }
  void Attach(const CellBuffer&) override { attached_ = true; }
  void Show(const CellBuffer&, int, int) override {}
  void ClearDirect() override {}
  void RowLeaving(std::span<const Cell> row) override;
  void Detach(const CellBuffer& buffer) noexcept override;

 private:
  int fd_;
  bool attached_ = false;
};

// In memory, for tests: keeps what a real screen would show.
class MemoryScreen : public ConsoleScreen {
 public:
  MemoryScreen(int width, int height) : size_{width, height} {}
  ScreenSize DefaultSize() const override { return size_; }
  void Attach(const CellBuffer& buffer) override;
  void Show(const CellBuffer& buffer, int column, int row) override;
  void ClearDirect() override;
  void RowLeaving(std::span<const Cell> row) override;
  void Detach(const CellBuffer&) noexcept override { detached = true; }

  std::vector<Cell> shown;
  int width = 0;
  int column = -1;
  int row = -1;
  int shows = 0;
  std::vector<std::string> leftRows;  // rows that left the screen, as text
  bool detached = false;

 private:
  ScreenSize size_;
};

// Writes all bytes, retrying after interruptions; errors are ignored (nowhere to report them).
void WriteAll(int fd, std::string_view data) noexcept;

// Text of a row as the transcript writes it: glyphs in UTF-8, trailing blanks removed.
std::string RowTranscript(std::span<const Cell> row);

}  // namespace kx
