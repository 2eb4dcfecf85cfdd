/*
 * Implements SerialLine on a termios file descriptor opened non-blocking. Open takes an exclusive
 * flock and saves the line's first settings, which Close restores. Apply pushes the character
 * frame and turns on PARMRK unmarking whenever parity is checked. Every read goes through
 * NextByte, which pulls raw chunks into input_ and passes them through MarkedInput. Read brackets
 * those calls with CheckCounters, which compares the driver's interrupt counters with the last
 * ones seen. All waits are bounded by steady_clock deadlines and poll.
 */
#include "readers/SerialPort.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "readers/SerialSettings.h"

namespace kx {

namespace {

// Bytes taken from the kernel per read call.
constexpr std::size_t kReadChunk = 256;

// Rounds up so that 0.3 ms left polls 1 ms instead of 0, which would spin. The 60 s cap keeps the
// value in an int, and callers loop and recompute anyway.
int PollMs(std::chrono::steady_clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

// Examples: FF FF gives kByte with FF. FF 00 41 gives kNeedMore twice, then kError with 41. A
// plain byte passes at once.
MarkedInput::Result MarkedInput::Take(std::uint8_t raw, std::uint8_t& out) {
  switch (state_) {
    case 0:
      if (raw == 0xFF) {
        state_ = 1;
        return kNeedMore;
      }
      out = raw;
      return kByte;
    case 1:
      if (raw == 0xFF) {  // a doubled FF is one data byte FF
        state_ = 0;
        out = 0xFF;
        return kByte;
      }
      if (raw == 0x00) {
        state_ = 2;
        return kNeedMore;
      }
      state_ = 0;  // not a mark the kernel writes: the FF stands for itself
      out = raw;
      return kError;
    default:
      state_ = 0;  // FF 00 x: x arrived with a parity or framing error (x = 00: a break)
      out = raw;
      return kError;
  }
}

std::string SerialDevicePath(std::int32_t line) {
  const std::string name = "KXCOM" + std::to_string(line);
  if (const char* value = std::getenv(name.c_str()); value != nullptr && *value != '\0') {
    return value;
  }
  return "/dev/ttyS" + std::to_string(line - 1);
}

SerialPort::SerialPort(std::int32_t line) : SerialPort(line, SerialDevicePath(line)) {}

SerialPort::SerialPort(std::int32_t line, std::string path) : line_(line), path_(std::move(path)) {}

SerialPort::~SerialPort() { Close(); }

int SerialPort::Open() {
  // A second Open of an open port succeeds without touching the saved settings.
  if (fd_ >= 0) return kSerialOk;
  const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY ? kSerialInUse : kSerialNotOpen;
  // With LOCK_NB, a lock held elsewhere fails at once with EWOULDBLOCK and is reported as in use.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? kSerialInUse : kSerialNotOpen;
  }
  // Settings are saved only on the first successful open, so a reopen keeps the originals rather
  // than the frame this process applied. Every failure closes the descriptor.
  if (!::isatty(fd) || (!saved_valid_ && !SaveLineSettings(fd, saved_))) {
    ::close(fd);
    return kSerialNotOpen;
  }
  saved_valid_ = true;
  fd_ = fd;
  ClearErrors();
  Purge();
  CheckCounters();
  return kSerialOk;
}

void SerialPort::Close() {
  if (fd_ < 0) return;
  ::tcflush(fd_, TCIOFLUSH);
  if (saved_valid_) RestoreLineSettings(fd_, saved_);
  ::close(fd_);
  fd_ = -1;
  input_.clear();
  marked_.Reset();
}

int SerialPort::Apply(std::uint32_t baud, Parity parity, bool twoStopBits, bool ctsFlow) {
  if (fd_ < 0) return kSerialNotOpen;
  // Fields change only after the frame was applied, so a failure leaves the record of the previous
  // frame. The marker is reset because a pending mark belongs to the old framing.
  if (!ApplyLineFrame(fd_, LineFrame{baud, parity, twoStopBits, ctsFlow})) return kSerialNotOpen;
  baud_ = baud;
  parity_ = parity;
  two_stop_bits_ = twoStopBits;
  cts_flow_ = ctsFlow;
  marking_ = parity != Parity::kNone;
  marked_.Reset();
  return kSerialOk;
}

int SerialPort::Configure(std::uint32_t baud, bool ctsFlow, int dtrControl) {
  // No parity and one stop bit, so marking is off.
  if (const int code = Apply(baud, Parity::kNone, false, ctsFlow); code != kSerialOk) return code;
  SetDtr(dtrControl != kDtrOff);
  // With CTS flow on, RTS is left as the flow setting puts it.
  if (!ctsFlow) SetRts(false);
  ClearErrors();
  return kSerialOk;
}

int SerialPort::ConfigureIso(std::uint32_t baud) {
  if (const int code = Apply(baud, Parity::kEven, true, false); code != kSerialOk) return code;
  SetDtr(false);
  SetRts(true);
  ClearErrors();
  return kSerialOk;
}

int SerialPort::SetParity(Parity parity) {
  if (fd_ < 0) return kSerialNotOpen;
  // Before any Apply, baud_ is 0, so the speed is read from the line. Two stop bits are always
  // set.
  return Apply(baud_ != 0 ? baud_ : LineSpeed(fd_), parity, true, cts_flow_);
}

std::uint32_t SerialPort::Speed() const { return fd_ < 0 ? 0 : LineSpeed(fd_); }

int SerialPort::Write(const std::uint8_t* bytes, std::size_t count) {
  if (fd_ < 0) return kSerialNotOpen;
  // A line held by CTS flow control (or a peer that reads nothing) must not block for ever.
  const auto deadline = Clock::now() + std::chrono::milliseconds(write_constant_ms_) +
                        std::chrono::milliseconds(write_per_byte_ms_) * count;
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd_, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // EAGAIN, EINTR and zero-byte writes are retried until the deadline; any other error fails at
    // once.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return kSerialIncomplete;
    const auto now = Clock::now();
    if (now >= deadline) return kSerialIncomplete;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, PollMs(deadline - now));
  }
  return kSerialOk;
}

int SerialPort::NextByte(std::uint8_t& out, Clock::time_point deadline) {
  for (;;) {
    // Queued raw bytes are used first. A kNeedMore byte is consumed without output, so the loop
    // goes on to the next one.
    while (!input_.empty()) {
      const std::uint8_t raw = input_.front();
      input_.pop_front();
      if (!marking_) {
        out = raw;
        return kSerialOk;
      }
      switch (marked_.Take(raw, out)) {
        case MarkedInput::kByte:
          return kSerialOk;
        case MarkedInput::kError:
          return kSerialLineError;
        case MarkedInput::kNeedMore:
          break;
      }
    }
    std::array<std::uint8_t, kReadChunk> chunk;
    const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
    if (n > 0) {
      input_.insert(input_.end(), chunk.begin(), chunk.begin() + n);
      continue;
    }
    // A read that returns 0 is not an error and falls through to the deadline check.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return kSerialLineError;
    const auto now = Clock::now();
    // A deadline of now, as PollByte passes, allows exactly one read attempt.
    if (now >= deadline) return kSerialIncomplete;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, PollMs(deadline - now));
    // A hung-up peer makes poll return at once without data: wait out the limit instead of
    // spinning, as a silent line would.
    if (ready > 0 && (p.revents & POLLIN) == 0) {
      std::this_thread::sleep_until(deadline);
      return kSerialIncomplete;
    }
  }
}

int SerialPort::CheckCounters() {
  if (fd_ < 0) return kSerialOk;
  serial_icounter_struct counts{};
  // A driver without counters never reports overruns or line errors.
  if (::ioctl(fd_, TIOCGICOUNT, &counts) != 0) return kSerialOk;
  const std::array<std::uint32_t, 3> now = {
      static_cast<std::uint32_t>(counts.overrun + counts.buf_overrun),
      static_cast<std::uint32_t>(counts.parity), static_cast<std::uint32_t>(counts.frame)};
  const std::array<std::uint32_t, 3> before = counters_;
  // The counters are stored before throwing, so each overrun is reported only once.
  counters_ = now;
  if (now[0] != before[0]) throw CommsException(swDataOverrun);
  return now[1] != before[1] || now[2] != before[2] ? kSerialLineError : kSerialOk;
}

int SerialPort::Read(std::uint8_t* buffer, std::size_t count, std::uint32_t firstMs,
                     std::uint32_t interMs) {
  if (fd_ < 0) return kSerialNotOpen;
  // The check before the loop catches errors on bytes that arrived since the last read; the check
  // after catches errors during this one.
  if (const int code = CheckCounters(); code != kSerialOk) return code;
  for (std::size_t i = 0; i < count; ++i) {
    // Each limit runs from when the previous byte was taken. Three bytes with firstMs 1000 and
    // interMs 50 may take up to 1100 ms.
    const auto limit = std::chrono::milliseconds(i == 0 ? firstMs : interMs);
    const int code = NextByte(buffer[i], Clock::now() + limit);
    // Bytes read before the failure stay in the buffer.
    if (code != kSerialOk) return code;
  }
  return CheckCounters();
}

int SerialPort::PollByte(std::uint8_t* byte) {
  if (fd_ < 0) return kSerialNotOpen;
  const int code = NextByte(*byte, Clock::now());
  // A timeout of the single attempt is reported as 5.
  return code == kSerialIncomplete ? kSerialByteFailed : code;
}

int SerialPort::Drain(std::uint32_t firstMs, std::uint32_t quietMs) {
  if (fd_ < 0) return kSerialNotOpen;
  // The whole drain is capped at kDrainLimitMs from its start, whatever quietMs is.
  const auto limit = Clock::now() + std::chrono::milliseconds(kDrainLimitMs);
  std::size_t dropped = 0;
  std::uint32_t wait = firstMs;
  for (;;) {
    std::uint8_t byte = 0;
    const int code = NextByte(byte, Clock::now() + std::chrono::milliseconds(wait));
    // A timeout means the line stayed quiet for the current wait, firstMs at first and quietMs
    // afterwards.
    if (code == kSerialIncomplete) return kSerialOk;
    // Each byte received empties the queue and restarts the quiet time.
    dropped += 1 + input_.size();
    ::tcflush(fd_, TCIFLUSH);
    input_.clear();
    marked_.Reset();
    wait = quietMs;
    // A line that sends without pause stops after 1024 bytes or 1000 ms and returns 4.
    if (dropped >= kDrainLimitBytes || Clock::now() >= limit) return kSerialIncomplete;
  }
}

void SerialPort::ClearErrors() {
  if (fd_ < 0) return;
  ::ioctl(fd_, TIOCCBRK);
  marked_.Reset();
}

void SerialPort::Purge() {
  if (fd_ < 0) return;
  ::tcflush(fd_, TCIOFLUSH);
  input_.clear();
  marked_.Reset();
}

bool SerialPort::ModemBit(int bit) {
  int bits = 0;
  // Returns false when the port is closed or the status cannot be read.
  return fd_ >= 0 && ::ioctl(fd_, TIOCMGET, &bits) == 0 && (bits & bit) != 0;
}

void SerialPort::SetModemBit(int bit, bool on) {
  // Does nothing when closed; ioctl errors are ignored.
  if (fd_ >= 0) ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
}

void SerialPort::SetDtr(bool on) { SetModemBit(TIOCM_DTR, on); }
void SerialPort::SetRts(bool on) { SetModemBit(TIOCM_RTS, on); }
bool SerialPort::Cts() { return ModemBit(TIOCM_CTS); }
bool SerialPort::Dsr() { return ModemBit(TIOCM_DSR); }
bool SerialPort::Rlsd() { return ModemBit(TIOCM_CAR); }

void SerialPort::Wait(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::uint64_t SerialPort::NowMs() {
  // steady_clock is monotonic, so differences of these values stay valid across wall-clock
  // changes.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

}  // namespace kx
