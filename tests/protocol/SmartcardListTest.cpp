// Runs the public ATR list of pcsc-tools through the parser: nothing may crash, and the share
// that validates stays what it was when the list was taken in.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "protocol/Atr.h"
#include "protocol/T0T1Protocol.h"
#include "readers/AtrEvaluation.h"
#include "support/FakeReader.h"

namespace kx {
namespace {

std::vector<Bytes> LoadList() {
  std::ifstream in(KX_SOURCE_DIR "/tests/data/protocol/smartcard_atrs.txt");
  std::vector<Bytes> atrs;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') atrs.push_back(HexBytes(line));
  }
  return atrs;
}

// Why an ATR is or is not usable.
std::string Classify(const Bytes& atr) {
  if (!ValidateAtr(atr)) {
    // Is it a valid ATR with its check byte missing or one byte too many?
    Bytes longer = atr;
    longer.push_back(0);
    if (ValidateAtr(longer)) return "invalid: one byte short (TCK missing)";
    if (atr.size() > 2 && ValidateAtr(std::span(atr).first(atr.size() - 1))) {
      return "invalid: one byte too many (TCK where no protocol needs it)";
    }
    return "invalid: structure";
  }
  if (atr.size() > kMaxAtrLength) return "valid but longer than 33 bytes";
  ATRParameters params;
  try {
    if (!ParseAtr(atr, true, params)) return "not usable: wrong TCK";
  } catch (const CommsException& e) {
    return e.sw() == swBadATR ? "not usable: parameters rejected" : "unexpected exception";
  }
  return "usable";
}

TEST(SmartcardListTest, EveryAtrRunsThroughTheParser) {
  const std::vector<Bytes> atrs = LoadList();
  ASSERT_EQ(atrs.size(), 3803u);

  std::map<std::string, int> counts;
  for (const Bytes& atr : atrs) {
    const std::string reason = Classify(atr);
    ++counts[reason];
    // Every entry point takes the bytes without harm.
    std::unique_ptr<T0T1Protocol> slot;
    try {
      EvaluateAtr(atr, slot, 0, kRequestAny, true);
      EXPECT_EQ(reason, "usable");
    } catch (const CommsException& e) {
      EXPECT_EQ(e.sw(), swBadATR);
    }
    try {
      const auto hist = HistoricalBytes(atr);
      EXPECT_LE(hist.size(), 15u);
      EXPECT_LE(hist.data() + hist.size(), atr.data() + atr.size());
    } catch (const CommsException& e) {
      EXPECT_EQ(e.sw(), swBadATR);
    }
  }
  for (const auto& [reason, count] : counts) {
    std::printf("%5d %s\n", count, reason.c_str());
  }
  // An independent walk of the list gives the same figures.
  EXPECT_EQ(counts["unexpected exception"], 0);
  EXPECT_EQ(counts["usable"], 3704);
  EXPECT_EQ(counts["not usable: wrong TCK"], 17);
  EXPECT_EQ(counts["not usable: parameters rejected"], 7);
  EXPECT_EQ(counts["invalid: one byte short (TCK missing)"], 24);
  EXPECT_EQ(counts["invalid: one byte too many (TCK where no protocol needs it)"], 13);
  EXPECT_EQ(counts["invalid: structure"], 38);
}

}  // namespace
}  // namespace kx
