// Small Terminal programs inside tests: assembly text in, a loaded and reset machine out.
//
//   auto m = LoadProgram("PUSHI 5\n END");   // code only: a standard memory layout is added
//   RunOutcome r = RunProgram(*m);                    // runs to the end or to a fatal error
//
// The standard layout: memory 0x4000 bytes, code from 0, data region 0x2000..0x3000 with the
// system area at 0x2000, an empty RAM heap at 0x2800..0x3000 (one free block), EEPROM region
// 0x3000..0x4000 with one free heap block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/Assembler.h"
#include "machine/ConsolePort.h"
#include "machine/ImageLoader.h"

namespace kx::test {

inline constexpr std::uint32_t kDataStart = 0x2000;
inline constexpr std::uint32_t kRamHeapStart = 0x2800;
inline constexpr std::uint32_t kRamHeapEnd = 0x3000;
inline constexpr std::uint32_t kEepromStart = 0x3000;
inline constexpr std::uint32_t kMemorySize = 0x4000;

// Records cursor moves instead of drawing.
class RecordingConsole : public ConsolePort {
 public:
  void SetCursor(int column, int row) override {
    this->column = column;
    this->row = row;
    moves.emplace_back(column, row);
  }
  int CursorColumn() const override { return column; }
  int CursorRow() const override { return row; }
  void Clear(std::uint8_t) override { ++clears; }
  void Refresh() override {}
  int column = 0, row = 0, clears = 0;
  std::vector<std::pair<int, int>> moves;
};

class TestMachine : public ResourceTerminalMachine {
 public:
  int closeCalls = 0;
  void CloseFilesAndReleaseReader() override {
    ++closeCalls;
    ResourceTerminalMachine::CloseFilesAndReleaseReader();
  }
  RecordingConsole screen;
};

// The assembly text with the standard layout around `code` (unless it has its own .memory).
std::string WithStandardLayout(const std::string& code);

// Assembles, loads and resets. Assembly errors fail the test via exceptions.
std::unique_ptr<TestMachine> LoadProgram(const std::string& source);

struct RunOutcome {
  bool ended = false;           // program end (END or RET to FP 0)
  std::string fatal;            // text of a FatalError, if one stopped the run
  bool otherException = false;  // any other exception left the run
  bool budgetExhausted = false;
};
RunOutcome RunProgram(TestMachine& m, std::uint64_t budget = 1000000);
// "19" for a run stopped by "PCode error 19 at ...", "ended" for a normal end, else the fatal
// text.
std::string PCodeErrorOf(const RunOutcome& r);

// The stack between the stack base and SP, as bytes.
std::vector<std::uint8_t> StackBytes(TestMachine& m);

// Runs `source` under the standard layout as an executable bound to kxrun: the exit status
// and everything written to standard output.
struct ProcessOutcome {
  int status = -1;
  std::string output;
};
ProcessOutcome RunBound(const std::string& source, const std::vector<std::string>& args = {});
// The same for a ready bundle (for images the assembler would not write); runs as ./prog.
ProcessOutcome RunBoundBundle(const Bundle& bundle, const std::vector<std::string>& args = {});

// Path of a built executable (kxrun, kxasm, ...).
std::string BinaryPath(const std::string& name);

}  // namespace kx::test
