// Attaches the text console to the machine: the cursor the interpreter mirrors, the clear and
// the refresh of a reset.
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

 private:
  TextConsole& console_;
};

}  // namespace kx
