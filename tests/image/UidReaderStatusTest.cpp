// The stored program's report of an unexpected status, run in-process on a fake reader: every
// status word by its name, the retry counter, P-code errors, and the hexadecimal form of the
// rest, as the console receives them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Codes.h"
#include "services/MachineCard.h"
#include "support/FakeReader.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

// The console's text as lines: what PRINT puts there, a new line as '\n'.
class TextCapture : public RecordingConsole {
 public:
  void PutChars(TextCursor& cursor, std::span<const std::uint8_t> bytes) override {
    text.append(bytes.begin(), bytes.end());
    cursor.x += static_cast<std::int32_t>(bytes.size());
  }
  void NewLine(TextCursor& cursor) override {
    text += '\n';
    cursor.x = 1;
    ++cursor.y;
  }
  std::string text;
};

std::string StoredProgramSource() {
  std::ifstream in(std::filesystem::path(KX_SOURCE_DIR) / "src/image/uidreader.kxs");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The console output of a run whose first reader call fails with the status word.
std::string OutputForFailedReader(std::uint16_t sw) {
  FakeReaderFactory factory;
  factory.openFailures[101] = sw;
  auto m = LoadProgram(StoredProgramSource(), factory);
  InstallMachineServices(*m);
  TextCapture console;
  m->console = &console;
  const RunOutcome r = RunProgram(*m);
  EXPECT_TRUE(r.ended) << r.fatal;
  m->console = nullptr;
  return console.text;
}

TEST(UidReaderStatus, ReportsTheStatusByNameOrNumber) {
  const std::string comms = "Communications error: SW1-SW2 = ";
  const struct {
    std::uint16_t sw;
    std::string output;
  } cases[] = {
      {0x9001, comms + "&HFFFF9001\n"},
      {0x6A84, comms + "&H6A84\n"},
      {0x0001, comms + "&H1\n"},
      {0x63C0, comms + "swRetriesRemaining(0)\n"},
      {0x63CF, comms + "swRetriesRemaining(15)\n"},
      {0x63D0, comms + "&H63D0\n"},
      {0x6401, comms + "PCodeError 1 (pcStackOverflow)\n"},
      {0x6417, comms + "PCodeError 23 (pcInvalidAddress)\n"},
      {0x6400, comms + "PCodeError 0 (unknown error code)\n"},
      {0x6418, comms + "PCodeError 24 (unknown error code)\n"},
      {0x64FF, comms + "PCodeError 255 (unknown error code)\n"},
      {swNoCardReader, "No card reader detected\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutputForFailedReader(c.sw), c.output) << std::hex << c.sw;
  }
}

TEST(UidReaderStatus, EveryNamedStatusWordIsReportedByItsName) {
#define KX_STATUS_CASE(name, value) {#name, value},
  const struct {
    const char* name;
    std::uint16_t sw;
  } words[] = {KX_STATUS_WORDS(KX_STATUS_CASE)};
#undef KX_STATUS_CASE
  for (const auto& w : words) {
    if (w.sw == swCommandOK || w.sw == swNoCardReader) continue;
    EXPECT_EQ(OutputForFailedReader(w.sw),
              std::string("Communications error: SW1-SW2 = ") + w.name + "\n");
  }
}

}  // namespace
}  // namespace kx::test
