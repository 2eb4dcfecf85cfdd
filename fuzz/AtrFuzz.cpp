// libFuzzer target for the ATR parser and the PPS answer check. Input layout: one control byte
// (requested protocol, TCK check, capability mask), one ATR length byte, the ATR, and the rest
// as the card's PPS answer. Given a file on the command line, it replays that one input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "base/Exceptions.h"
#include "protocol/Atr.h"
#include "protocol/T0T1Protocol.h"
#include "readers/AtrEvaluation.h"
#include "readers/ProcessorCardReader.h"

namespace {

// A reader whose card answers every PPS request with the given bytes.
class ScriptedPpsReader : public kx::ProcessorCardReader {
 public:
  explicit ScriptedPpsReader(std::span<const std::uint8_t> answer) : answer_(answer) {}
  bool IsPhysicalReader() override { return true; }
  void OpenReader() override {}
  void PowerDown() override {}
  void CheckCard() override {}
  void ColdReset() override {}
  void Transmit(std::uint8_t*, std::uint16_t&, std::uint16_t) override {}
  void ExchangePps(const std::uint8_t*, std::uint16_t, std::uint8_t* response,
                   std::uint16_t& responseLength, std::uint32_t, std::uint32_t) override {
    // Reports the full count, as a reader does, but writes only what fits.
    const std::size_t fit = answer_.size() < responseLength ? answer_.size() : responseLength;
    std::memcpy(response, answer_.data(), fit);
    responseLength = static_cast<std::uint16_t>(answer_.size() > 0xFFFF ? 0xFFFF : answer_.size());
  }

 private:
  std::span<const std::uint8_t> answer_;
};

constexpr std::uint32_t kMasks[] = {0, 0x06, 0x3FC, 0x040, 0x200, 0x120, 0x01C, 0x020};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t control = data[0];
  std::size_t atrLength = data[1];
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  if (atrLength > rest.size()) atrLength = rest.size();
  // The ATR lives in its own allocation, so a read past its end is caught.
  const auto atrCopy = std::make_unique<std::uint8_t[]>(atrLength);
  if (atrLength > 0) std::memcpy(atrCopy.get(), rest.data(), atrLength);
  const std::span<const std::uint8_t> atr(atrCopy.get(), atrLength);
  const std::span<const std::uint8_t> answer = rest.subspan(atrLength);

  const int requested = (control & 0x03) == 0 ? 0 : (control & 0x03) == 1 ? 1 : 255;
  const bool checkTck = (control & 0x04) == 0;
  const std::uint32_t mask = kMasks[(control >> 3) & 0x07];

  kx::ValidateAtr(atr);
  try {
    kx::ATRParameters params;
    kx::ParseAtr(atr, checkTck, params);
  } catch (const kx::CommsException&) {
  }
  try {
    kx::HistoricalBytes(atr);
  } catch (const kx::CommsException&) {
  }

  ScriptedPpsReader reader(answer);
  try {
    if (atr.size() <= kx::kMaxAtrLength) {
      reader.SetAtr(atr);
      reader.EvaluateResetAtr(requested, checkTck);
      kx::NegotiatePps(reader.protocol_slot(), mask);
    }
  } catch (const kx::CommsException&) {
  }

  std::uint8_t converted[256];
  const std::size_t n = atr.size() < sizeof converted ? atr.size() : sizeof converted;
  if (n > 0) std::memcpy(converted, atr.data(), n);
  kx::ConvertInverse(converted, n);
  kx::ConvertInverse(converted, n);
  if (n > 0 && std::memcmp(converted, atr.data(), n) != 0) __builtin_trap();
  return 0;
}
