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

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "protocol/ContactlessLink.h"

namespace {

class FuzzCard : public kx::RfFrameChannel {
 public:
  explicit FuzzCard(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  void ExchangeRfFrame(const std::uint8_t*, std::uint16_t, std::uint8_t* receive,
                       std::uint16_t& receiveLength, bool) override {
    if (pos_ + 2 > bytes_.size()) throw kx::CommsException(kx::swCardTimedOut);
    std::size_t length = bytes_[pos_] | static_cast<std::size_t>(bytes_[pos_ + 1]) << 8;
    pos_ += 2;
    length = std::min(length, bytes_.size() - pos_);
    if (length > receiveLength) throw kx::CommsException(kx::swResponseTooLong);
    std::memcpy(receive, bytes_.data() + pos_, length);
    pos_ += length;
    receiveLength = static_cast<std::uint16_t>(length);
  }
  void MarkCardReset() override {}
  bool Empty() const { return pos_ >= bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  FuzzCard card(std::span(data + 1, size - 1));
  kx::ContactlessLink link(card);
  std::vector<std::uint8_t> buffer(1024, 0xA5);
  const std::uint16_t capacities[] = {2, 64, 300, 1024};
  try {
    link.ActivateCard(true);
    const auto historical = link.AtsHistoricalBytes();
    if (historical.size() > link.ats().size()) __builtin_trap();
    for (int round = 0; round < 3 && !card.Empty(); ++round) {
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
