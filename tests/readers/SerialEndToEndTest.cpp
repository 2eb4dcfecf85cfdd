// A bound Terminal program runs as its own process (kxrun) against an emulated CyberMouse on a
// pseudo-terminal named by KXCOM1: port 1, termios, model detection (a pseudo-terminal has no
// modem lines: CyberMouse), the reader's start-up, reset and a T=0 command.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/FakeReader.h"
#include "support/ProgramFixture.h"
#include "support/Pty.h"
#include "support/ScopedEnvironment.h"
#include "support/SerialDevices.h"

namespace kx {
namespace {

TEST(SerialEndToEnd, BoundProgramTalksToAReaderOnAPseudoTerminal) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  CyberMouseDevice device;
  device.card->atr = {0x3B, 0x02, 0x14, 0x50};  // two historical bytes for the reset's string
  std::vector<Bytes> commands;
  test::ProcessOutcome outcome;
  {
    PtyDeviceHost host(pty.master(), device);
    test::ScopedEnvironment com("KXCOM1", pty.path().c_str());
    // Reset, then READ BINARY of 4 bytes; the status of each is printed on
    // the console (file 0).
    outcome = test::RunBound(
        " PUSHB 1\n STB.G $ComPort\n"
        " PUSHI 0\n LDS.G 0x2100\n SYSCALL CardReset\n I2L\n SYSCALL PrintLong\n SYSCALL "
        "PrintNewLine\n"
        " PUSHB 0\n PUSHB 0xB0\n PUSHB 0\n PUSHB 0\n PUSHB 0\n"
        " PUSHB 0\n PUSHB 0\n PUSHB 0\n PUSHB 0\n"
        " PUSHB 4\n CARDCMD 1, 4\n"
        " PUSHI 0\n LDI.G $SW1SW2\n I2L\n SYSCALL PrintLong\n SYSCALL PrintNewLine\n"
        " END\n");
  }
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  // -28672 is 9000 as an Integer: the reset and the command succeeded.
  EXPECT_EQ(outcome.output, "-28672\n-28672\n");
  // The command reached the reader as one T=0 exchange; at the end the card was powered down.
  const Bytes read = HexBytes("A0 00 B0 00 00 00 04");
  EXPECT_NE(std::find(device.commands.begin(), device.commands.end(), read), device.commands.end());
  ASSERT_FALSE(device.commands.empty());
  EXPECT_EQ(device.commands.back(), HexBytes("81"));
}

}  // namespace
}  // namespace kx
