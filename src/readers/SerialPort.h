// A serial line COM1 to COM4, owned by the reader manager and used by the serial reader of
// that line. The line driver derives from this class.
#pragma once

namespace kx {

class SerialPort {
 public:
  SerialPort() = default;
  virtual ~SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
};

}  // namespace kx
