// libFuzzer target for the simulated reader's handling of simulator replies. Input layout: a
// control byte (bit 0: contactless port 251, else contact port 201; bit 1: a card-available
// event that fails later; bits 2-7: command length choice), then the simulator's messages,
// each a two-byte length (little-endian) and its bytes. A message longer than the reader's
// 520-byte buffer fails in the link, as the IPC layer does. The reader resets the card and
// sends a few commands: every outcome must be a status word or the intended fatal error for
// an unknown reply code, never a read or write outside a buffer or an endless loop.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "FuzzInput.h"
#include "base/Exceptions.h"
#include "ipc/IpcException.h"
#include "readers/IFDPipeReader.h"

namespace {

using kx::fuzz::FuzzInput;

class FuzzLink : public kx::SimulatorLink {
 public:
  explicit FuzzLink(FuzzInput& in) : in_(in) {}
  void Send(std::span<const std::uint8_t>) override {}
  std::size_t Receive(std::uint8_t* buffer, std::size_t capacity) override {
    if (in_.Empty()) throw kx::KXIPC::KxIpcTransmissionFailed();
    const std::size_t length = in_.Length();
    if (length > capacity) throw kx::KXIPC::KxIpcTransmissionFailed();
    const auto bytes = in_.Take(length);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return bytes.size();
  }

 private:
  FuzzInput& in_;
};

class FuzzEndpoint : public kx::SimulatorEndpoint {
 public:
  FuzzEndpoint(FuzzInput& in, bool flaky) : in_(in), flaky_(flaky) {}
  bool CardAvailable() override { return !flaky_ || (in_.Byte() & 1) == 0; }
  std::unique_ptr<kx::SimulatorLink> Connect() override { return std::make_unique<FuzzLink>(in_); }

 private:
  FuzzInput& in_;
  bool flaky_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(std::span(data, size));
  const std::uint8_t control = in.Byte();
  const std::int32_t port = (control & 1) ? 251 : 201;
  kx::IFDPipeReader reader(port, std::make_unique<FuzzEndpoint>(in, (control & 2) != 0));
  std::vector<std::uint8_t> buffer(600, 0);
  for (int round = 0; round < 4 && !in.Empty(); ++round) {
    try {
      if (round == 0 || reader.state() != kx::kCardReset) {
        reader.ColdReset();
        continue;
      }
      // Case 4 command: 00 A4 04 00 Lc data Le, the data length from the control byte.
      const std::size_t lc = std::min<std::size_t>((control >> 2) * 9, 255);
      std::uint16_t length = static_cast<std::uint16_t>(6 + lc);
      buffer[0] = 0x00;
      buffer[1] = 0xA4;
      buffer[2] = 0x04;
      buffer[3] = 0x00;
      buffer[4] = static_cast<std::uint8_t>(lc);
      buffer[5 + lc] = 0x00;
      const auto capacity = static_cast<std::uint16_t>(258 + (in.Byte() & 0x3F));
      reader.Transmit(buffer.data(), length, capacity);
      if (length > capacity) __builtin_trap();
    } catch (const kx::CommsException&) {
    } catch (const kx::FatalError&) {
    }
  }
  reader.PowerDown();
  return 0;
}
