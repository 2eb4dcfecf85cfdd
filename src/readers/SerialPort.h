// A serial line COM1 to COM4 on termios, owned by the reader manager and used by the serial
// reader of that line. The device is $KXCOM<n>, default /dev/ttyS<n-1>. Opening takes the line
// for this process alone (flock) without waiting for carrier detect (O_NONBLOCK, CLOCAL); the
// settings found at the first open come back when the line is closed. Reads wait with poll, so
// no time limit is cut at the 25.5 s that VTIME can express. With parity checked, the kernel
// marks a bad character as FF 00 x (PARMRK) and doubles a real FF; reads undo the marking and
// report the error as code 7 instead of passing a silent 00.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "readers/SerialLine.h"

namespace kx {

// Undoes the PARMRK marking of the input, one raw byte at a time.
class MarkedInput {
 public:
  enum Result { kNeedMore, kByte, kError };
  // Takes the next raw byte; kByte puts a data byte in out, kError the byte that arrived with
  // the error.
  Result Take(std::uint8_t raw, std::uint8_t& out);
  void Reset() { state_ = 0; }

 private:
  int state_ = 0;  // 0 plain, 1 after FF, 2 after FF 00
};

// The device of line n (1..4): $KXCOM<n>, else /dev/ttyS<n-1>.
std::string SerialDevicePath(std::int32_t line);

class SerialPort : public SerialLine {
 public:
  // Line 1..4; the device comes from SerialDevicePath.
  explicit SerialPort(std::int32_t line);
  // An explicit device path (tests, tools).
  SerialPort(std::int32_t line, std::string path);
  // Close.
  ~SerialPort() override;

  // 0; 2 when another program holds the line (flock, EBUSY); 3 when it does not exist or is
  // not a terminal.
  int Open();
  // Discards unsent output (a line held by CTS must not block the close), restores the saved
  // settings and closes. Harmless when closed.
  void Close();
  bool is_open() const { return fd_ >= 0; }
  std::int32_t line() const { return line_; }
  const std::string& path() const { return path_; }

  int Configure(std::uint32_t baud, bool ctsFlow, int dtrControl) override;
  int ConfigureIso(std::uint32_t baud) override;
  int SetParity(Parity parity) override;
  int Write(const std::uint8_t* bytes, std::size_t count) override;
  int Read(std::uint8_t* buffer, std::size_t count, std::uint32_t firstMs,
           std::uint32_t interMs) override;
  int PollByte(std::uint8_t* byte) override;
  int Drain(std::uint32_t firstMs, std::uint32_t quietMs) override;
  void ClearErrors() override;
  void Purge() override;
  void SetDtr(bool on) override;
  void SetRts(bool on) override;
  bool Cts() override;
  bool Dsr() override;
  bool Rlsd() override;
  void Wait(std::uint32_t ms) override;
  std::uint64_t NowMs() override;

  // Write time limit: perByteMs per byte plus constantMs (100 and 2000 by default).
  void set_write_limits(std::uint32_t perByteMs, std::uint32_t constantMs) {
    write_per_byte_ms_ = perByteMs;
    write_constant_ms_ = constantMs;
  }
  // The line speed as set now (0 when closed or unknown).
  std::uint32_t Speed() const;

 private:
  using Clock = std::chrono::steady_clock;
  // The next data byte within the deadline: 0, 4 timed out, 7 line error.
  int NextByte(std::uint8_t& out, Clock::time_point deadline);
  // Applies settings through the speed-capable interface; false on failure.
  int Apply(std::uint32_t baud, Parity parity, bool twoStopBits, bool ctsFlow);
  bool ModemBit(int bit);
  void SetModemBit(int bit, bool on);
  // Throws swDataOverrun when the driver counted an overrun since the last check; 7 when it
  // counted a parity or framing error; 0 otherwise (also when it keeps no counters).
  int CheckCounters();

  std::int32_t line_;
  std::string path_;
  int fd_ = -1;
  bool saved_valid_ = false;
  std::array<std::uint8_t, 64> saved_{};  // the kernel's speed-capable settings record
  std::deque<std::uint8_t> input_;        // raw bytes read but not yet taken
  MarkedInput marked_;
  bool marking_ = false;  // parity is checked: input carries PARMRK marks
  Parity parity_ = Parity::kNone;
  std::uint32_t baud_ = 0;
  bool two_stop_bits_ = false;
  bool cts_flow_ = false;
  std::uint32_t write_per_byte_ms_ = 100;
  std::uint32_t write_constant_ms_ = 2000;
  std::array<std::uint32_t, 3> counters_{};  // overrun, parity, framing
};

}  // namespace kx
