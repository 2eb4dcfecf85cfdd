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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/ConsolePort.h"
#include "machine/ImageLoader.h"
#include "services/MachineReaders.h"
#include "toolchain/Assembler.h"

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
  void Refresh() override { ++refreshes; }
  std::uint16_t ReadKey(std::uint32_t) override {
    if (keys.empty()) return 0;
    const std::uint16_t k = keys.front();
    keys.erase(keys.begin());
    return k;
  }
  void SuspendForCommand() override { ++suspends; }
  void ResumeAfterCommand() override { ++resumes; }
  int column = 0, row = 0, clears = 0, refreshes = 0, suspends = 0, resumes = 0;
  std::vector<std::pair<int, int>> moves;
  std::vector<std::uint16_t> keys;  // what ReadKey hands out, first first
};

// Holds the readers of a test machine; a base listed first, so that it outlives the machine's
// files and libraries, which let go of the readers when they are destroyed.
struct TestMachineReaders {
  explicit TestMachineReaders(ReaderFactory& factory) : ownReaders(factory) {}
  MachineReaders ownReaders;
};

class TestMachine : private TestMachineReaders, public ResourceTerminalMachine {
 public:
  explicit TestMachine(ReaderFactory& factory = DefaultReaderFactory())
      : TestMachineReaders(factory) {
    readers = &ownReaders;
  }
  // The manager of the machine's readers.
  ProcessorCardReaderManager& Readers() { return ownReaders.manager(); }
  int closeCalls = 0;
  void CloseFilesAndReleaseReader() override {
    ++closeCalls;
    ResourceTerminalMachine::CloseFilesAndReleaseReader();
  }
  RecordingConsole screen;
};

// The assembly text with the standard layout around `code` (unless it has its own .memory).
std::string WithStandardLayout(const std::string& code);

// Assembles, loads and resets. Assembly errors fail the test via exceptions. The machine's
// readers come from the factory, which must outlive it.
std::unique_ptr<TestMachine> LoadProgram(const std::string& source,
                                         ReaderFactory& factory = DefaultReaderFactory());

struct RunOutcome {
  bool ended = false;           // program end (END or RET to FP 0)
  std::string fatal;            // text of a FatalError, if one stopped the run
  bool otherException = false;  // any other exception left the run
  bool budgetExhausted = false;
};
RunOutcome RunProgram(TestMachine& m, std::uint64_t budget = 1000000);
// The same through the production loop (Run: no budget), for programs that end.
RunOutcome RunProduction(TestMachine& m);
// Runs the program twice through Run(): on the plain loop, and with every PC it reaches
// translated at once (TranslationCache). Expects the same outcome, registers and whole
// memory. `setup` prepares each machine before its run. Returns the translated machine's
// number of blocks.
std::size_t ExpectTranslatedLikePlain(const std::string& source,
                                      const std::function<void(TestMachine&)>& setup = {});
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
// RunBound with `input` on standard input: read from a file (./prog <file) or, with
// throughPipe, from a pipe (cat file | ./prog).
ProcessOutcome RunBoundFed(const std::string& source, const std::string& input, bool throughPipe);
// RunBoundBundle with standard input from inputFile (/dev/null when empty), redirected from
// the file or through a pipe.
ProcessOutcome RunBoundBundleFed(const Bundle& bundle, const std::vector<std::string>& args,
                                 const std::string& inputFile, bool throughPipe);

// Path of a built executable (kxrun, kxasm, ...).
std::string BinaryPath(const std::string& name);

}  // namespace kx::test
