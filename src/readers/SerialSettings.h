// The kernel's speed-capable line settings (termios2), kept apart from <termios.h>, whose
// definitions clash with them: arbitrary speeds such as 28800, and a saved copy of the whole
// record for restoring a line.
#pragma once

#include <array>
#include <cstdint>

#include "readers/SerialLine.h"

namespace kx {

struct LineFrame {
  std::uint32_t baud = 9600;
  Parity parity = Parity::kNone;
  bool twoStopBits = false;
  bool ctsFlow = false;
};

// Raw mode with CLOCAL and CREAD, 8 data bits and the frame; parity checked with PARMRK when
// set. VMIN = VTIME = 0: reads never block, waits are the caller's poll. false on failure.
bool ApplyLineFrame(int fd, const LineFrame& frame);
// The output speed now set; 0 when it cannot be read.
std::uint32_t LineSpeed(int fd);
bool SaveLineSettings(int fd, std::array<std::uint8_t, 64>& record);
bool RestoreLineSettings(int fd, const std::array<std::uint8_t, 64>& record);

}  // namespace kx
