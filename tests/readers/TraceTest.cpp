/*
 * Checks the trace file produced by OpenTrace, PrintTrace, TracePrintf and CloseTrace. It covers
 * the line format of ATRs, commands and responses, continuation after 32 bytes, port lines, RF
 * prefixes, open and close errors, and a write failure that is held until close. The fixture opens
 * a file named by process id and test name before each test. Afterwards it clears TraceHook,
 * closes while swallowing any FileException, and deletes the file. Tests that set TraceHook to
 * PrintTrace trace a FakeReader's exchanges.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "readers/Trace.h"
#include "support/FakeReader.h"

namespace kx {
namespace {

// Returns the code of the FileException that action throws, or 0 when it throws nothing.
std::uint16_t FileErrorOf(void (*action)(const char*), const char* arg) {
  try {
    action(arg);
  } catch (const FileException& e) {
    return e.code();
  }
  return 0;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("kx_trace_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt");
    OpenTrace(path_.c_str());
  }
  void TearDown() override {
    // The hook is cleared so that readers in later tests do not write through PrintTrace.
    TraceHook = nullptr;
    try {
      CloseTrace();
    } catch (const FileException&) {
    }
    std::filesystem::remove(path_);
  }

  // Closes the trace and returns the file's bytes.
  std::string Contents() {
    // The trace is closed before reading, so the check sees the file as CloseTrace leaves it.
    // Contents can therefore be used only once per open trace.
    CloseTrace();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void Print(std::int32_t port, const Bytes& bytes, std::int32_t kind) {
    PrintTrace(port, bytes.data(), static_cast<std::uint16_t>(bytes.size()), kind);
  }

  std::filesystem::path path_;
};

TEST_F(TraceTest, ResetAndCommandGiveFourLines) {
  TraceHook = PrintTrace;
  FakeReader reader;
  reader.set_port(100);
  reader.WithAtr(HexBytes("3B 02 14 50")).Answer(HexBytes("6F 00 90 00"));
  reader.ColdReset();
  std::uint8_t apdu[16] = {0x00, 0xA4, 0x04, 0x00};
  std::uint16_t length = 4;
  reader.Transmit(apdu, length, sizeof apdu);
  EXPECT_EQ(Contents(),
            "Port 100\n"
            "ATR: 3B 02 14 50\n"
            "-> 00 A4 04 00\n"
            "<- 6F 00 90 00\n");
}

TEST_F(TraceTest, LongEntriesContinueAfterEvery32Bytes) {
  Bytes bytes40(40), bytes32(32), bytes65(65);
  for (std::size_t i = 0; i < bytes65.size(); ++i) {
    if (i < 40) bytes40[i] = static_cast<std::uint8_t>(i);
    if (i < 32) bytes32[i] = static_cast<std::uint8_t>(0xA0 + i % 16);
    bytes65[i] = 0x5A;
  }
  // Forty bytes wrap after 32: a backslash ends the line, and the rest follows on a line indented
  // by two spaces. Exactly 32 bytes do not wrap, and 65 bytes give lines of 32, 32 and 1.
  Print(1, bytes40, kTraceReceived);
  Print(1, bytes32, kTraceSent);
  Print(1, bytes65, kTraceSent);

  auto hex = [](std::size_t from, std::size_t to, auto value) {
    std::string s;
    char cell[8];
    for (std::size_t i = from; i < to; ++i) {
      std::snprintf(cell, sizeof cell, " %02X", value(i));
      s += cell;
    }
    return s;
  };
  const auto index = [](std::size_t i) { return static_cast<unsigned>(i); };
  const auto a0 = [](std::size_t i) { return static_cast<unsigned>(0xA0 + i % 16); };
  const auto five = [](std::size_t) { return 0x5Au; };
  EXPECT_EQ(Contents(),
            "Port 1\n"
            "<-" +
                hex(0, 32, index) + "\\\n  " + hex(32, 40, index) + "\n" + "->" + hex(0, 32, a0) +
                "\n" + "->" + hex(0, 32, five) + "\\\n  " + hex(32, 64, five) + "\\\n  " +
                hex(64, 65, five) + "\n");
}

TEST_F(TraceTest, PortLineOnlyWhenThePortChanges) {
  Print(201, HexBytes("01"), kTraceSent);
  Print(201, HexBytes("02"), kTraceReceived);
  Print(2, HexBytes("03"), kTraceSent);
  Print(201, {}, kTraceAtr);  // an empty ATR prints only the port line
  // A kind that is none of the trace kinds prints its bytes with no arrow.
  Print(201, HexBytes("04"), 9);
  // The port line is repeated only when the port differs from the last entry's port. The empty ATR
  // on 201 writes one because the entry before it was on port 2.
  EXPECT_EQ(Contents(),
            "Port 201\n-> 01\n<- 02\n"
            "Port 2\n-> 03\n"
            "Port 201\n 04\n");
}

TEST_F(TraceTest, RfFramesHideTheirPrefix) {
  struct Case {
    const char* bytes;
    std::int32_t kind;
    const char* line;
  } cases[] = {
      {"", kTraceRfSent, "->\n"},
      {"00", kTraceRfSent, "->\n"},         // prefix only
      {"00 AA", kTraceRfReceived, "<-\n"},  // prefix 0 hides the last byte too
      {"01", kTraceRfSent, "->\n"},
      {"01 AA", kTraceRfSent, "-> AA\n"},
      {"00 AA BB CC", kTraceRfReceived, "<- AA BB\n"},
      {"05 AA BB", kTraceRfReceived, "<- AA BB\n"},
  };
  std::string expected = "Port 251\n";
  for (const auto& c : cases) {
    Print(251, HexBytes(c.bytes), c.kind);
    expected += c.line;
  }
  EXPECT_EQ(Contents(), expected);
}

TEST_F(TraceTest, EachNewFileNamesItsPort) {
  Print(100, HexBytes("01"), kTraceSent);
  CloseTrace();
  OpenTrace(path_.c_str());
  Print(100, HexBytes("02"), kTraceSent);
  // Each new file starts without a remembered port, so the port line is written again for the same
  // port 100.
  EXPECT_EQ(Contents(), "Port 100\n-> 02\n");
}

TEST_F(TraceTest, OpenAndCloseErrors) {
  // Opening while a trace is open fails with feFileOpen and leaves the first trace open.
  EXPECT_EQ(FileErrorOf(OpenTrace, path_.c_str()), feFileOpen);
  EXPECT_TRUE(TraceIsOpen());
  CloseTrace();
  CloseTrace();  // nothing open: harmless
  // A failed open leaves no trace open, and TracePrintf then writes nothing.
  EXPECT_EQ(FileErrorOf(OpenTrace, "/nonexistent-dir/trace.txt"), feOpenError);
  EXPECT_FALSE(TraceIsOpen());
  TracePrintf("dropped %d\n", 1);  // no file: nothing happens
  OpenTrace(path_.c_str());
  TracePrintf("kept %d\n", 2);
  EXPECT_EQ(Contents(), "kept 2\n");
}

// A full disk must not throw out of a reader exchange: the response arrives intact, the trace
// goes silent and CloseTrace reports the failure.
TEST_F(TraceTest, WriteFailureIsReportedAtClose) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  CloseTrace();
  // Every write to /dev/full fails, which stands in for a full disk.
  OpenTrace("/dev/full");
  TraceHook = PrintTrace;
  FakeReader reader;
  reader.set_port(101);
  reader.Answer(HexBytes("90 00"));
  std::uint8_t apdu[8] = {0x00, 0xB0, 0x00, 0x00};
  std::uint16_t length = 4;
  EXPECT_NO_THROW(reader.Transmit(apdu, length, sizeof apdu));
  EXPECT_EQ(length, 2);
  EXPECT_EQ(apdu[0], 0x90);
  // The failure is only recorded here. The exchange completed and later prints do not throw.
  EXPECT_TRUE(TraceHasFailed());
  EXPECT_NO_THROW(TracePrintf("more\n"));

  try {
    CloseTrace();
    FAIL() << "the write failure was not reported";
  } catch (const FileException& e) {
    // CloseTrace reports the held failure as feWriteError, then clears both the open and the
    // failed state.
    EXPECT_EQ(e.code(), feWriteError);
  }
  EXPECT_FALSE(TraceIsOpen());
  EXPECT_FALSE(TraceHasFailed());
  OpenTrace(path_.c_str());  // a new file traces again
  Print(3, HexBytes("AB"), kTraceSent);
  EXPECT_EQ(Contents(), "Port 3\n-> AB\n");
}

}  // namespace
}  // namespace kx
