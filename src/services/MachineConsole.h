// Attaches the text console to the machine: the cursor the interpreter mirrors, the clear and
// the refresh of a reset, the keys, and PRINT and the keyboard line on the cell buffer.
#pragma once

#include "machine/ConsolePort.h"
#include "services/TextConsole.h"

namespace kx {

class MachineConsole : public ConsolePort {
 public:
  explicit MachineConsole(TextConsole& console) : console_(console) {}
  void SetCursor(int column, int row) override { console_.SetCursor(column, row); }
  int CursorColumn() const override { return console_.CursorColumn(); }
  int CursorRow() const override { return console_.CursorRow(); }
  // Blanks of attribute 7, the colour a reset leaves in FgCol.
  void Clear(std::uint8_t) override {
    console_.Buffer().Clear();
    console_.SetCursor(0, 0);
  }
  void Refresh() override { console_.Refresh(); }
  std::uint16_t ReadKey(std::uint32_t timeoutMs) override { return console_.ReadKey(timeoutMs); }
  void SuspendForCommand() override { console_.Suspend(); }
  void ResumeAfterCommand() override { console_.Resume(); }

  int Width() const override { return console_.Buffer().width(); }
  int Height() const override { return console_.Buffer().height(); }
  void PutChars(TextCursor& cursor, std::span<const std::uint8_t> bytes) override {
    console_.Buffer().PutChars(cursor, bytes);
  }
  void NewLine(TextCursor& cursor) override { console_.Buffer().NewLine(cursor); }
  void Scroll(TextCursor& cursor) override { console_.Buffer().Scroll(cursor); }
  Cell CellAt(int column, int row) const override {
    const CellBuffer& buffer = console_.Buffer();
    if (!Inside(column, row)) return {};
    return buffer.At(column, row);
  }
  void SetCell(int column, int row, Cell cell) override {
    if (Inside(column, row)) console_.Buffer().Set(column, row, cell);
  }

 private:
  bool Inside(int column, int row) const {
    const CellBuffer& buffer = console_.Buffer();
    return column >= 0 && row >= 0 && column < buffer.width() && row < buffer.height() &&
           !buffer.empty();
  }
  TextConsole& console_;
};

}  // namespace kx
