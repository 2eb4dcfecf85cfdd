/*
 * Sets, reads, saves and restores a serial line's settings through the kernel's termios2 ioctls,
 * which carry any baud rate as a plain number. ApplyLineFrame reads the current record and then
 * replaces its mode flags wholesale. SaveLineSettings copies the raw record into a 64-byte array,
 * and RestoreLineSettings writes that array back unchanged.
 */
#include "readers/SerialSettings.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

namespace kx {

// Save and Restore copy sizeof(termios2) bytes into and out of the 64-byte array; this check keeps
// both copies inside it.
static_assert(sizeof(termios2) <= 64, "the saved record holds a termios2");

bool ApplyLineFrame(int fd, const LineFrame& frame) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  // BOTHER in the output speed bits, and shifted by IBSHIFT into the input speed bits, makes the
  // kernel read c_ospeed and c_ispeed as numbers, such as 28800. Assigning c_cflag outright drops
  // any parity, stop-bit or flow flag left from before.
  t.c_cflag = CLOCAL | CREAD | CS8 | BOTHER | (BOTHER << IBSHIFT);
  if (frame.parity != Parity::kNone) {
    t.c_cflag |= PARENB;
    if (frame.parity == Parity::kOdd) t.c_cflag |= PARODD;
    t.c_iflag |= INPCK | PARMRK;
  }
  if (frame.twoStopBits) t.c_cflag |= CSTOPB;
  if (frame.ctsFlow) t.c_cflag |= CRTSCTS;
  t.c_ispeed = frame.baud;
  t.c_ospeed = frame.baud;
  std::memset(t.c_cc, 0, sizeof t.c_cc);
  return ioctl(fd, TCSETS2, &t) == 0;
}

std::uint32_t LineSpeed(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

bool SaveLineSettings(int fd, std::array<std::uint8_t, 64>& record) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  std::memcpy(record.data(), &t, sizeof t);
  return true;
}

bool RestoreLineSettings(int fd, const std::array<std::uint8_t, 64>& record) {
  termios2 t{};
  std::memcpy(&t, record.data(), sizeof t);
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace kx
