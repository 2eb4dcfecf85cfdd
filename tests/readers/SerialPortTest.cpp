/*
 * Runs SerialPort against a pseudo-terminal and checks the byte path in both directions,
 * first-byte and inter-byte read limits, polling, purging and draining, a bounded write, parity
 * marks undone by MarkedInput, open errors, device paths taken from the environment, and the line
 * settings put back at close. The SerialPortPty fixture opens the port and configures it at 9600
 * before each of its tests. DetectModel runs twice: once on an emulated line whose ModemDevice
 * drives CTS and DSR from the host's RTS and DTR, and once on a real pty, which has no modem lines
 * at all.
 */
#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "readers/ReaderDetection.h"
#include "readers/SerialPort.h"
#include "support/EmulatedLine.h"
#include "support/Pty.h"
#include "support/ScopedEnvironment.h"
#include "support/StatusWord.h"
#include "support/TempFile.h"

namespace kx {
namespace {

using Clock = std::chrono::steady_clock;

// Gives whole elapsed milliseconds, which the tests use as lower and upper bounds on how long a
// call waited.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class SerialPortPty : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each ASSERT ends SetUp when it fails, so a test body never runs on a port that did not open
    // or configure.
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(port.Open(), kSerialOk);
    ASSERT_EQ(port.Configure(9600, false, kDtrOn), kSerialOk);
  }
  Pty pty;
  // Members are built in declaration order, so pty exists and has a path before port is
  // constructed from it.
  SerialPort port{1, pty.path()};
};

TEST_F(SerialPortPty, BytesTravelBothWaysUnchanged) {
  // These bytes include characters that a cooked terminal acts on (ETX, LF, CR, XON, XOFF, DEL)
  // and also FF. Getting them back equal in both directions shows that the line passes raw bytes.
  const Bytes out = {0x00, 0x03, 0x0A, 0x0D, 0x11, 0x13, 0x7F, 0xFF};
  ASSERT_EQ(port.Write(out.data(), out.size()), kSerialOk);
  EXPECT_EQ(pty.Receive(out.size(), 500), out);
  pty.Send(out);
  Bytes in(out.size());
  // The third and fourth arguments are the first-byte and inter-byte limits in milliseconds, as
  // the next test shows.
  ASSERT_EQ(port.Read(in.data(), in.size(), 500, 100), kSerialOk);
  EXPECT_EQ(in, out);
}

TEST_F(SerialPortPty, FirstByteAndInterByteLimits) {
  std::uint8_t b[3];
  auto start = Clock::now();
  // Nothing is sent, so the read must wait out the whole 80 ms first-byte limit. The bound of 75
  // allows for timer rounding.
  EXPECT_EQ(port.Read(b, 1, 80, 80), kSerialIncomplete);
  EXPECT_GE(MsSince(start), 75);

  // One byte waiting, then silence: the second byte is given the inter-byte time only.
  pty.Send({0x41});
  start = Clock::now();
  // The waiting 0x41 arrives at once. The second byte then gets only the 60 ms inter-byte time,
  // and finishing under 1000 ms shows the 2000 ms first-byte limit was not applied to it.
  EXPECT_EQ(port.Read(b, 2, 2000, 60), kSerialIncomplete);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(b[0], 0x41);

  // A byte that comes late but within the first-byte time is accepted.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty.Send({0x42, 0x43});
  });
  // The pair arrives after about 100 ms, inside the 1000 ms first-byte limit. Because both bytes
  // come together, the 200 ms gap limit is never reached.
  EXPECT_EQ(port.Read(b, 2, 1000, 200), kSerialOk);
  late.join();
  EXPECT_EQ(b[0], 0x42);
  EXPECT_EQ(b[1], 0x43);
}

TEST_F(SerialPortPty, PollPurgeAndDrain) {
  std::uint8_t b = 0;
  // With an empty input, PollByte answers kSerialByteFailed at once and does not wait.
  EXPECT_EQ(port.PollByte(&b), kSerialByteFailed);
  pty.Send({0x55});
  // The pause lets the byte cross the pty before the poll looks for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(port.PollByte(&b), kSerialOk);
  EXPECT_EQ(b, 0x55);

  pty.Send({1, 2, 3});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Purge discards the three bytes that are waiting, so the read that follows finds nothing within
  // its 50 ms.
  port.Purge();
  EXPECT_EQ(port.Read(&b, 1, 50, 50), kSerialIncomplete);

  pty.Send({1, 2, 3});
  // The drain reads the pending bytes until the line is quiet. The read that follows shows that
  // none are left.
  EXPECT_EQ(port.Drain(100, 40), kSerialOk);
  EXPECT_EQ(port.Read(&b, 1, 50, 50), kSerialIncomplete);

  // A line that never goes quiet ends the drain at its bound instead of holding it for ever. The
  // quiet time is long enough that a sender descheduled on a loaded machine still looks busy.
  std::atomic<bool> stop{false};
  // A byte every 5 ms is far shorter than the 400 ms quiet time, so the drain can only end at its
  // bound.
  std::thread chatter([&] {
    while (!stop) {
      pty.Send({0xAA});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(port.Drain(100, 400), kSerialIncomplete);
  stop = true;
  chatter.join();
  // Twice kDrainLimitMs leaves room for scheduling delay while still proving the drain was
  // bounded.
  EXPECT_LT(MsSince(start), 2 * kDrainLimitMs);
}

TEST_F(SerialPortPty, WriteToALineThatTakesNothingHasADeadline) {
  // The pty's other end never reads, so a 1 MiB write cannot complete. With these limits it must
  // give up with kSerialIncomplete within 2000 ms.
  port.set_write_limits(0, 100);
  const Bytes big(1 << 20, 0x5A);
  const auto start = Clock::now();
  EXPECT_EQ(port.Write(big.data(), big.size()), kSerialIncomplete);
  EXPECT_LT(MsSince(start), 2000);
}

TEST_F(SerialPortPty, CheckedParityKeepsAByteFF) {
  // With parity checked the kernel doubles a received FF (PARMRK); reads give it back once.
  ASSERT_EQ(port.ConfigureIso(9600), kSerialOk);
  // On this input the port sees each FF doubled by the kernel. The read must undo the doubling
  // once per FF and return exactly these four bytes.
  pty.Send({0xFF, 0x3B, 0xFF, 0xFF});
  Bytes in(4);
  ASSERT_EQ(port.Read(in.data(), in.size(), 500, 100), kSerialOk);
  EXPECT_EQ(in, (Bytes{0xFF, 0x3B, 0xFF, 0xFF}));
}

TEST(MarkedInputTest, UndoesTheKernelMarks) {
  struct Case {
    Bytes raw;
    Bytes data;
    bool error;
  };
  // Each case gives the raw bytes as the kernel marks them, the data the caller should get, and
  // whether a fault is reported. FF FF stands for a single FF, FF 00 x is byte x received with an
  // error, and FF 00 00 is a break.
  const Case cases[] = {
      {{0x41, 0x00}, {0x41, 0x00}, false},
      {{0xFF, 0xFF}, {0xFF}, false},
      {{0xFF, 0x00, 0x41}, {}, true},  // 41 with a parity error, never a silent 00
      {{0xFF, 0x00, 0x00}, {}, true},  // a break
  };
  for (const Case& c : cases) {
    MarkedInput input;
    Bytes data;
    bool error = false;
    for (std::uint8_t raw : c.raw) {
      std::uint8_t out = 0;
      // Take consumes one raw byte per call. A result that is neither kByte nor kError means the
      // byte was held as part of a mark, as the first FF of FF FF shows.
      const auto r = input.Take(raw, out);
      if (r == MarkedInput::kByte) data.push_back(out);
      if (r == MarkedInput::kError) error = true;
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(error, c.error);
  }
}

TEST(SerialPortOpen, BusyMissingAndNotATerminal) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  SerialPort first(1, pty.path());
  ASSERT_EQ(first.Open(), kSerialOk);
  SerialPort second(1, pty.path());
  // While first holds the device, a second port object on the same path is refused with
  // kSerialInUse.
  EXPECT_EQ(second.Open(), kSerialInUse);
  first.Close();
  // After first closes, the object that was refused can open the device.
  EXPECT_EQ(second.Open(), kSerialOk);

  SerialPort missing(2, "/nonexistent/tty");
  // A path that does not exist and a regular file that is not a terminal both give kSerialNotOpen.
  // Writing to the port that never opened also gives kSerialNotOpen.
  EXPECT_EQ(missing.Open(), kSerialNotOpen);
  test::TempFile file("serial-not-a-tty");
  SerialPort plain(3, file.path());
  EXPECT_EQ(plain.Open(), kSerialNotOpen);
  EXPECT_EQ(plain.Write(reinterpret_cast<const std::uint8_t*>("x"), 1), kSerialNotOpen);
}

TEST(SerialPortOpen, DeviceFromTheEnvironment) {
  // Setting KXCOM3 overrides the path for port 3. With KXCOM2 unset, port 2 falls back to
  // /dev/ttyS1.
  test::ScopedEnvironment env("KXCOM3", "/dev/pts/77");
  EXPECT_EQ(SerialDevicePath(3), "/dev/pts/77");
  test::ScopedEnvironment unset("KXCOM2", nullptr);
  EXPECT_EQ(SerialDevicePath(2), "/dev/ttyS1");
}

TEST(SerialPortOpen, CloseRestoresTheLineAsFound) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  // The slave is set to a state that Configure changes, 4800 baud with canonical input and echo,
  // so that restoring it can be checked.
  cfsetspeed(&before, B4800);
  before.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &before), 0);
  {
    SerialPort port(1, pty.path());
    ASSERT_EQ(port.Open(), kSerialOk);
    ASSERT_EQ(port.Configure(28800, false, kDtrOn), kSerialOk);
    EXPECT_EQ(port.Speed(), 28800u);
    termios during{};
    ASSERT_EQ(tcgetattr(pty.slave(), &during), 0);
    // While the port is configured, the line is raw (no ICANON or ECHO) and ignores modem control
    // through CLOCAL.
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(during.c_cflag & CLOCAL, 0u);
  }
  termios after{};
  // The port has gone out of scope at this point, and the line is back at 4800 with ICANON and
  // ECHO as it was found at Open.
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B4800));
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

// Modem lines of a device: CTS and DSR as functions of the host's RTS and DTR.
class ModemDevice : public LineDevice {
 public:
  // With kCtsNotRts, CTS is the inverse of the host's RTS. DSR follows DTR only when dsrFollowsDtr
  // is set.
  enum Cts { kCtsOff, kCtsOn, kCtsNotRts };
  ModemDevice(Cts cts, bool dsrFollowsDtr) : cts_(cts), dsr_(dsrFollowsDtr) {}
  // The lines are set as soon as the device is attached, so the host reads them before it changes
  // RTS or DTR.
  void Attach(DeviceEnd& end) override { ModemChanged(end); }
  void Received(DeviceEnd&, std::span<const std::uint8_t>, const Frame&) override {}
  void ModemChanged(DeviceEnd& end) override {
    end.SetCts(cts_ == kCtsOn || (cts_ == kCtsNotRts && !end.Rts()));
    end.SetDsr(dsr_ && end.Dtr());
  }

 private:
  Cts cts_;
  bool dsr_;
};

// Each CTS/DSR behaviour maps to one model. Detection must also leave the host at 9600 with no
// parity.
TEST(DetectModelTest, ModelFromTheModemLines) {
  struct Case {
    ModemDevice::Cts cts;
    bool dsr;
    SerialModel model;
  };
  const Case cases[] = {
      {ModemDevice::kCtsOff, true, SerialModel::kGemCore},
      {ModemDevice::kCtsOff, false, SerialModel::kCyberMouse},
      {ModemDevice::kCtsOn, false, SerialModel::kChipi},
      {ModemDevice::kCtsNotRts, false, SerialModel::kEMMarin},
  };
  for (const Case& c : cases) {
    ModemDevice device(c.cts, c.dsr);
    EmulatedLine line(&device);
    EXPECT_EQ(DetectModel(line), c.model);
    EXPECT_EQ(line.HostFrame(), (Frame{9600, Parity::kNone}));
  }
  EmulatedLine broken;
  broken.failConfigure = true;
  // When the line's configure fails, DetectModel throws with swComPortBusy.
  EXPECT_EQ(SwOf([&] { DetectModel(broken); }), swComPortBusy);
}

TEST(DetectModelTest, APseudoTerminalHasNoModemLinesAndReadsAsCyberMouse) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  SerialPort port(1, pty.path());
  ASSERT_EQ(port.Open(), kSerialOk);
  // A pty has no CTS or DSR, which matches the kCtsOff case without DSR and therefore gives
  // kCyberMouse.
  EXPECT_FALSE(port.Cts());
  EXPECT_EQ(DetectModel(port), SerialModel::kCyberMouse);
}

}  // namespace
}  // namespace kx
