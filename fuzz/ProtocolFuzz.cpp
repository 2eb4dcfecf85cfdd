// libFuzzer target for the T=0 procedure-byte handling and the T=1 block parser. Input layout:
// a control byte (bit 0: T=1; bits 1-3: IFSC choice; bits 4-7: response capacity choice), a
// two-byte command length and the command, then the card's answers, each a two-byte length
// (little-endian) and its bytes. Every length the card sends is hostile: the protocols must
// end in a status or a CommsException, never read or write outside their buffers or loop
// without end. Given a file on the command line, it replays that one input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "FuzzInput.h"
#include "base/Codes.h"
#include "base/Exceptions.h"
#include "protocol/CardChannel.h"
#include "protocol/T0.h"
#include "protocol/T1.h"

namespace {

using kx::fuzz::FuzzInput;

// A card whose every answer comes from the input; no more input is a time-out.
class FuzzChannel : public kx::CardChannel {
 public:
  explicit FuzzChannel(FuzzInput& in) : in_(in) {}
  void T0SendHeader(const std::uint8_t*, std::uint8_t* response, std::uint32_t) override {
    Status(response);
  }
  void T0SendData(const std::uint8_t*, std::uint8_t* response, std::uint32_t) override {
    Status(response);
  }
  std::uint16_t T0ReceiveData(const std::uint8_t*, std::uint8_t* response, std::uint16_t capacity,
                              std::uint32_t) override {
    const auto answer = Next();
    if (answer.size() > capacity) throw kx::CommsException(kx::swResponseTooLong);
    std::memcpy(response, answer.data(), answer.size());
    return static_cast<std::uint16_t>(answer.size());
  }
  void ExchangeBlock(const std::uint8_t*, std::uint16_t, std::uint8_t* receive,
                     std::uint16_t& receivedLength, std::uint16_t receiveCapacity, std::uint32_t,
                     std::uint32_t) override {
    const auto answer = Next();
    // The count received, even past the capacity; only the capacity is written.
    std::memcpy(receive, answer.data(), std::min<std::size_t>(answer.size(), receiveCapacity));
    receivedLength = static_cast<std::uint16_t>(answer.size());
  }
  void ExchangePps(const std::uint8_t*, std::uint16_t, std::uint8_t*, std::uint16_t&, std::uint32_t,
                   std::uint32_t) override {
    throw kx::CommsException(kx::swCardReaderError);
  }
  void DrainInput(std::uint32_t) override {}
  std::uint32_t CardTimeoutMs() const override { return 0; }

 private:
  std::span<const std::uint8_t> Next() {
    if (in_.Empty()) throw kx::CommsException(kx::swCardTimedOut);
    return in_.Take(std::min<std::size_t>(in_.Length(), 1024));
  }
  void Status(std::uint8_t* response) {
    const auto answer = Next();
    if (answer.size() != 2) throw kx::CommsException(kx::swT0Error);
    std::memcpy(response, answer.data(), 2);
  }
  FuzzInput& in_;
};

constexpr std::uint8_t kIfsc[] = {1, 2, 16, 32, 100, 200, 253, 254};
constexpr std::uint16_t kCapacity[] = {0,   1,   2,   3,   10,  64,   255,  256,
                                       257, 258, 259, 300, 600, 1000, 4000, 10000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(std::span(data, size));
  const std::uint8_t control = in.Byte();
  const auto command = in.Take(std::min<std::size_t>(in.Length(), 10000));
  const std::uint16_t capacity = std::max<std::uint16_t>(kCapacity[control >> 4], command.size());
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(capacity, 1));
  if (!command.empty()) std::memcpy(buffer.data(), command.data(), command.size());
  auto length = static_cast<std::uint16_t>(command.size());

  kx::ATRParameters params;
  params.IFSC = kIfsc[(control >> 1) & 7];
  FuzzChannel channel(in);
  try {
    if (control & 1) {
      kx::T1 protocol(params);
      protocol.ComputeTiming();
      protocol.reader = &channel;
      // A second command continues the sequence numbers.
      for (int round = 0; round < 2; ++round) {
        std::uint16_t n = length;
        protocol.Transmit(buffer.data(), n, capacity);
        if (n > capacity) __builtin_trap();
      }
    } else {
      kx::T0 protocol(params);
      protocol.ComputeTiming();
      protocol.reader = &channel;
      protocol.Transmit(buffer.data(), length, capacity);
      if (length > capacity || length < 2) __builtin_trap();
    }
  } catch (const kx::CommsException&) {
  }
  return 0;
}
