// libFuzzer target for the framed replies of the serial readers (GemCore and CyberMouse): the
// input's first byte picks the model and a command pattern, the rest is everything the reader
// sends, read as it arrives; no more input is a silent line. The drivers must end every
// operation in a result or a CommsException, never read or write outside their buffers or
// wait without end. Given a file on the command line, it replays that one input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/Exceptions.h"
#include "readers/CyberMouse.h"
#include "readers/GemCore.h"
#include "readers/SerialLine.h"

namespace {

// A line whose every received byte comes from the input; writes always succeed.
class InputLine : public kx::SerialLine {
 public:
  explicit InputLine(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  int Configure(std::uint32_t, bool, int) override { return kx::kSerialOk; }
  int ConfigureIso(std::uint32_t) override { return kx::kSerialOk; }
  int SetParity(kx::Parity) override { return kx::kSerialOk; }
  int Write(const std::uint8_t*, std::size_t) override { return kx::kSerialOk; }
  int Read(std::uint8_t* buffer, std::size_t count, std::uint32_t, std::uint32_t) override {
    for (std::size_t i = 0; i < count; ++i) {
      if (pos_ >= bytes_.size()) return kx::kSerialIncomplete;
      buffer[i] = bytes_[pos_++];
    }
    return kx::kSerialOk;
  }
  int PollByte(std::uint8_t* byte) override {
    return Read(byte, 1, 0, 0) == kx::kSerialOk ? kx::kSerialOk : kx::kSerialByteFailed;
  }
  int Drain(std::uint32_t, std::uint32_t) override { return kx::kSerialOk; }
  void ClearErrors() override {}
  void Purge() override {}
  void SetDtr(bool) override {}
  void SetRts(bool) override {}
  bool Cts() override { return false; }
  bool Dsr() override { return false; }
  bool Rlsd() override { return pos_ < bytes_.size(); }
  void Wait(std::uint32_t) override {}
  // A millisecond a byte: the input is finite, so every wait ends with it anyway.
  std::uint64_t NowMs() override { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

template <typename Operation>
void Try(Operation operation) {
  try {
    operation();
  } catch (const kx::CommsException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  InputLine line(std::span(data + 1, size - 1));
  std::unique_ptr<kx::ProcessorCardReader> reader;
  if (control & 1) {
    reader = std::make_unique<kx::CyberMouse>(line);
  } else {
    reader = std::make_unique<kx::GemCore>(line);
  }
  reader->set_port(1);
  Try([&] { reader->OpenReader(); });
  Try([&] { reader->CheckCard(); });
  Try([&] { reader->ColdReset(); });
  // Commands of each ISO case, with a response buffer as small as the control byte asks.
  const std::uint16_t capacity = static_cast<std::uint16_t>(2 + ((control >> 1) & 0x7F) * 4);
  const std::vector<std::vector<std::uint8_t>> commands = {
      {0x00, 0xA4, 0x00, 0x00},
      {0x00, 0xB0, 0x00, 0x00, 0x00},
      {0x00, 0xD6, 0x00, 0x00, 0x02, 0x00, 0x11},
      {0x00, 0x88, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00},
  };
  for (const auto& command : commands) {
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(capacity, command.size()));
    std::copy(command.begin(), command.end(), buffer.begin());
    auto length = static_cast<std::uint16_t>(command.size());
    Try([&] { reader->Transmit(buffer.data(), length, capacity); });
    Try([&] { reader->CheckCard(); });
  }
  Try([&] { reader->PowerDown(); });
  return 0;
}
