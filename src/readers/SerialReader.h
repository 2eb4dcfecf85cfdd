// What the four serial reader drivers share: the manager's line (never opened or closed by the
// driver), receive times raised to at least 250 ms, writes that fail as swNoCardReader, and the
// frames of hexadecimal character pairs with a running XOR of the framed readers.
#pragma once

#include <cstdint>
#include <vector>

#include "readers/ProcessorCardReader.h"
#include "readers/SerialLine.h"

namespace kx {

// Bound on a wait for something a reader may never send, where the bytes skipped are noise
// (not card events, which a wait reads for as long as its own time limit runs).
inline constexpr std::size_t kMaxSkippedBytes = 1024;

class SerialReader : public ProcessorCardReader {
 public:
  explicit SerialReader(SerialLine& line) : line_(line) {}
  bool IsPhysicalReader() override { return true; }

 protected:
  // Receive times below 250 ms are raised to 250 ms.
  static std::uint32_t ReceiveTime(std::uint32_t ms) { return ms < 250 ? 250 : ms; }
  SerialLine& line() const { return line_; }
  // Writes the bytes; a failure throws swNoCardReader.
  void WriteAll(const std::uint8_t* bytes, std::size_t count);
  void WriteAll(const std::vector<std::uint8_t>& bytes) { WriteAll(bytes.data(), bytes.size()); }
  // The T=1 block waiting and character waiting times of the protocol object (0, 0 without a
  // T=1 object).
  std::uint32_t BlockWaitMs() const;
  std::uint32_t CharacterWaitMs() const;

 private:
  SerialLine& line_;
};

// Frames of hexadecimal character pairs ("%02X") with a running XOR of the bytes they carry.
class HexFrameCodec {
 public:
  // Appends the byte as two characters and XORs it into the check.
  void Put(std::vector<std::uint8_t>& out, std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back(static_cast<std::uint8_t>(kDigits[byte >> 4]));
    out.push_back(static_cast<std::uint8_t>(kDigits[byte & 0x0F]));
    check_ ^= byte;
  }
  // Decodes two characters and XORs the byte into the check; false when either is not a
  // hexadecimal digit.
  bool Take(const std::uint8_t* pair, std::uint8_t& byte);
  void Clear() { check_ = 0; }
  std::uint8_t check() const { return check_; }

 private:
  std::uint8_t check_ = 0;
};

}  // namespace kx
