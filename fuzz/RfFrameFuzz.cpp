// libFuzzer target for the 14443 type A link: activation (ATQA, anticollision, SAK, ATS) and
// the block protocol fed with hostile answer frames. Input layout: a control byte (bits 0-5:
// command length choice, bits 6-7: response capacity choice), then the card's answer frames,
// each a two-byte length (little-endian) and its bytes; answers above the receive capacity
// fail as the reader does. Every outcome must be a status word, never a read or write outside
// a buffer or an endless loop.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "FuzzInput.h"
#include "base/Codes.h"
#include "base/Exceptions.h"
#include "protocol/ContactlessLink.h"

namespace {

class FuzzCard : public kx::RfFrameChannel {
 public:
  explicit FuzzCard(kx::fuzz::FuzzInput& in) : in_(in) {}
  void ExchangeRfFrame(const std::uint8_t*, std::uint16_t, std::uint8_t* receive,
                       std::uint16_t& receiveLength, bool) override {
    if (in_.Empty()) throw kx::CommsException(kx::swCardTimedOut);
    const auto answer = in_.Take(in_.Length());
    if (answer.size() > receiveLength) throw kx::CommsException(kx::swResponseTooLong);
    std::memcpy(receive, answer.data(), answer.size());
    receiveLength = static_cast<std::uint16_t>(answer.size());
  }
  void MarkCardReset() override {}

 private:
  kx::fuzz::FuzzInput& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kx::fuzz::FuzzInput in(std::span(data, size));
  const std::uint8_t control = in.Byte();
  FuzzCard card(in);
  kx::ContactlessLink link(card);
  std::vector<std::uint8_t> buffer(1024, 0xA5);
  const std::uint16_t capacities[] = {2, 64, 300, 1024};
  try {
    link.ActivateCard(true);
    const auto historical = link.AtsHistoricalBytes();
    if (historical.size() > link.ats().size()) __builtin_trap();
    for (int round = 0; round < 3 && !in.Empty(); ++round) {
      std::uint16_t length = static_cast<std::uint16_t>((control & 0x3F) * 16);
      const std::uint16_t capacity = capacities[control >> 6];
      link.ExchangeApdu(buffer.data(), length, capacity);
      if (length > capacity) __builtin_trap();
    }
    link.ReactivateCard();
  } catch (const kx::CommsException&) {
  }
  return 0;
}
