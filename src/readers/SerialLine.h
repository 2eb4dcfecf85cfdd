// The line interface the serial readers drive: character framing, modem control lines and
// byte reads with first-byte and inter-byte time limits. SerialPort implements it on a real
// line; tests put a device emulator behind it. Operations report small result codes; only a
// receive overrun is thrown (swDataOverrun).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

// Result codes of the line operations.
enum SerialResult : int {
  kSerialOk = 0,
  kSerialTimeoutsFailed = 1,  // the time limits could not be set
  kSerialInUse = 2,           // opening failed: the line is held by another program
  kSerialNotOpen = 3,         // not open, or opening or configuring failed
  kSerialIncomplete = 4,      // not all bytes were transferred in time
  kSerialByteFailed = 5,      // a single-byte read found nothing
  kSerialLineError = 7,       // the line reported an error (parity, framing)
};

enum class Parity { kNone, kOdd, kEven };

// DTR control of Configure: 0 off, 1 on (2 and 3, handshake and toggle, are driven as on).
inline constexpr int kDtrOff = 0;
inline constexpr int kDtrOn = 1;

// Bounds of Drain: a line that never goes quiet stops it after this long or this many bytes.
inline constexpr std::uint32_t kDrainLimitMs = 1000;
inline constexpr std::size_t kDrainLimitBytes = 1024;

class SerialLine {
 public:
  SerialLine() = default;
  virtual ~SerialLine() = default;
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // 8 data bits, no parity, 1 stop bit at the speed; CTS output flow control on or off; DTR
  // from dtrControl; RTS off. Clears line errors.
  virtual int Configure(std::uint32_t baud, bool ctsFlow, int dtrControl) = 0;
  // The character frame of ISO/IEC 7816-3: 8 data bits, even parity (checked), 2 stop bits;
  // DTR off, RTS on, no flow control.
  virtual int ConfigureIso(std::uint32_t baud) = 0;
  // Sets the parity (checked when not none) and 2 stop bits.
  virtual int SetParity(Parity parity) = 0;

  // 0 when every byte was written in time, 4 otherwise, 3 when not open.
  virtual int Write(const std::uint8_t* bytes, std::size_t count) = 0;
  int WriteByte(std::uint8_t byte) { return Write(&byte, 1); }
  // Reads count bytes: the first within firstMs, each later one within interMs of the one
  // before. 0 when all arrived, 4 when not, 3 when not open, 7 on a parity or framing error:
  // the byte that arrived with the error is then the last one stored.
  virtual int Read(std::uint8_t* buffer, std::size_t count, std::uint32_t firstMs,
                   std::uint32_t interMs) = 0;
  int ReadByte(std::uint8_t* byte, std::uint32_t ms) { return Read(byte, 1, ms, ms); }
  // One byte that has already arrived, without waiting: 5 when none is there.
  virtual int PollByte(std::uint8_t* byte) = 0;
  // Discards input: waits up to firstMs for a byte, then until quietMs pass without one. 0 once
  // the line is quiet; 4 when it did not go quiet within kDrainLimitMs or kDrainLimitBytes.
  virtual int Drain(std::uint32_t firstMs, std::uint32_t quietMs) = 0;
  // Clears a break condition and the line error state.
  virtual void ClearErrors() = 0;
  // Discards both queues.
  virtual void Purge() = 0;

  virtual void SetDtr(bool on) = 0;
  virtual void SetRts(bool on) = 0;
  // Modem status inputs; false when they cannot be read.
  virtual bool Cts() = 0;
  virtual bool Dsr() = 0;
  virtual bool Rlsd() = 0;

  // Waits on the line's clock (a device emulator runs on a virtual one).
  virtual void Wait(std::uint32_t ms) = 0;
  // The line's clock in milliseconds, from an arbitrary start: what bounds a wait by time.
  virtual std::uint64_t NowMs() = 0;
};

}  // namespace kx
