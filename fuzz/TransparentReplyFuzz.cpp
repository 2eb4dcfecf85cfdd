// libFuzzer target for the transparent serial readers (Chipi and EM-Marin): everything the
// reader sends comes from the input, card events inside exchanges and the Chipi escape pair
// 00 FF included. The first byte picks the model, an echo of every byte written (the EM-Marin
// line carries its own writes back) and the response buffer size; the next four bytes are the
// modem lines read in turn (CTS, DSR, RLSD). The drivers must end every operation in a result
// or a CommsException, never read or write outside their buffers or wait without end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "base/Exceptions.h"
#include "readers/Chipi.h"
#include "readers/EMMarinReader.h"
#include "readers/SerialLine.h"

namespace {

// A line whose received bytes are the echo of what was written (when asked) and then the
// input; writes always succeed. The modem lines come one bit at a time from a fixed word.
class InputLine : public kx::SerialLine {
 public:
  InputLine(std::span<const std::uint8_t> bytes, bool echo, std::uint32_t modem)
      : bytes_(bytes), echo_(echo), modem_(modem) {}
  int Configure(std::uint32_t, bool, int) override { return kx::kSerialOk; }
  int ConfigureIso(std::uint32_t) override { return kx::kSerialOk; }
  int SetParity(kx::Parity) override { return kx::kSerialOk; }
  int Write(const std::uint8_t* bytes, std::size_t count) override {
    // A bounded echo: a driver that writes without reading must not grow it without end.
    if (echo_ && echoed_.size() + count <= 4096)
      echoed_.insert(echoed_.end(), bytes, bytes + count);
    return kx::kSerialOk;
  }
  int Read(std::uint8_t* buffer, std::size_t count, std::uint32_t, std::uint32_t) override {
    for (std::size_t i = 0; i < count; ++i) {
      if (!echoed_.empty()) {
        buffer[i] = echoed_.front();
        echoed_.pop_front();
      } else if (pos_ < bytes_.size()) {
        buffer[i] = bytes_[pos_++];
      } else {
        return kx::kSerialIncomplete;
      }
    }
    return kx::kSerialOk;
  }
  int PollByte(std::uint8_t* byte) override {
    return Read(byte, 1, 0, 0) == kx::kSerialOk ? kx::kSerialOk : kx::kSerialByteFailed;
  }
  int Drain(std::uint32_t, std::uint32_t) override {
    echoed_.clear();
    return kx::kSerialOk;
  }
  void ClearErrors() override {}
  void Purge() override { echoed_.clear(); }
  void SetDtr(bool) override {}
  void SetRts(bool) override {}
  bool Cts() override { return NextModemBit(); }
  bool Dsr() override { return NextModemBit(); }
  bool Rlsd() override { return pos_ < bytes_.size() && NextModemBit(); }
  void Wait(std::uint32_t) override {}
  // A millisecond a reading of the clock: every wait bounded by time ends, input or not.
  std::uint64_t NowMs() override { return ++clock_; }

 private:
  bool NextModemBit() {
    const bool bit = (modem_ >> (modemBit_ & 31)) & 1;
    ++modemBit_;
    return bit;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::uint64_t clock_ = 0;
  bool echo_;
  std::deque<std::uint8_t> echoed_;
  std::uint32_t modem_;
  unsigned modemBit_ = 0;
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
  if (size < 5) return 0;
  const std::uint8_t control = data[0];
  const std::uint32_t modem =
      static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
      static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  InputLine line(std::span(data + 5, size - 5), (control & 2) != 0, modem);
  std::unique_ptr<kx::ProcessorCardReader> reader;
  if (control & 1) {
    reader = std::make_unique<kx::EMMarinReader>(line);
  } else {
    reader = std::make_unique<kx::Chipi>(line);
  }
  reader->set_port(1);
  Try([&] { reader->OpenReader(); });
  Try([&] { reader->CheckCard(); });
  Try([&] { reader->ColdReset(); });
  // Commands of each ISO case with data bytes 00 (sent escaped), with a response buffer as
  // small as the control byte asks.
  const std::uint16_t capacity = static_cast<std::uint16_t>(2 + ((control >> 2) & 0x3F) * 5);
  const std::vector<std::vector<std::uint8_t>> commands = {
      {0x00, 0xA4, 0x00, 0x00},
      {0x00, 0xB0, 0x00, 0x00, 0x00},
      {0x00, 0xD6, 0x00, 0x00, 0x02, 0x00, 0xFF},
      {0x00, 0x88, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00},
  };
  for (const auto& command : commands) {
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(capacity, command.size()));
    std::copy(command.begin(), command.end(), buffer.begin());
    auto length = static_cast<std::uint16_t>(command.size());
    Try([&] {
      reader->Transmit(buffer.data(), length, capacity);
      if (length > capacity) std::abort();  // a reply longer than its place
    });
    Try([&] { reader->CheckCard(); });
  }
  Try([&] { reader->PowerDown(); });
  return 0;
}
