#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "protocol/Atr.h"
#include "protocol/T0.h"
#include "protocol/T1.h"
#include "readers/AtrEvaluation.h"
#include "readers/Trace.h"
#include "support/FakeReader.h"
#include "support/StatusWord.h"

namespace kx {
namespace {

// Appends the check byte: the XOR of every byte from T0 on.
Bytes WithTck(const std::string& hex) {
  Bytes atr = HexBytes(hex);
  std::uint8_t tck = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

Bytes WithWrongTck(const std::string& hex) {
  Bytes atr = WithTck(hex);
  atr.back() ^= 0x01;
  return atr;
}

Bytes SpecialAtr() {
  Bytes atr = HexBytes("3B FD 13 00 FF C0 80 31 80 75");
  for (char c : std::string("KX4.1 RSA-AES")) atr.push_back(static_cast<std::uint8_t>(c));
  std::uint8_t tck = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

TEST(ValidateAtrTest, StructureAddsUp) {
  const struct {
    const char* atr;
    bool valid;
  } cases[] = {
      {"", false},
      {"3B", false},
      {"3B 00", true},
      {"3B 02 14 50", true},  // T=0, two historical bytes, no TCK
      {"3B 02 14", false},    // one byte short
      {"3B 02 14 50 00", false},
      {"3B 80", false},           // TD1 announced but missing
      {"3B 80 00", true},         // TD1 says T=0: no TCK
      {"3B 80 01", false},        // T=1 makes TCK required
      {"3B 80 01 81", true},      // ... and here it is (its value is not checked here)
      {"3B 80 80 80 80", false},  // TD chain runs off the end
      {"3B F0 11 22 33 00", true},
      {"3B F0 11 22 33", false},
      {"3B 8F 81 31 FE 45 00", false},  // 15 historical bytes announced, none there
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateAtr(HexBytes(c.atr)), c.valid) << c.atr;
  }
}

TEST(BaudRateTest, TableAndReservedValues) {
  EXPECT_EQ(BaudRate(1, 1), 9600u);
  EXPECT_EQ(BaudRate(0, 1), 9600u);
  EXPECT_EQ(BaudRate(9, 6), 223200u);  // 32 x 3571200 / 512
  EXPECT_EQ(BaudRate(1, 8), 115200u);
  EXPECT_EQ(BaudRate(13, 9), 20u * 3571200 / 2048);
  for (auto [fi, di] : {std::pair{7, 1},
                        {8, 1},
                        {14, 1},
                        {15, 1},
                        {1, 0},
                        {1, 7},
                        {1, 10},
                        {1, 15},
                        {16, 1},
                        {1, 17}}) {
    EXPECT_EQ(SwOf([fi = fi, di = di] { BaudRate(fi, di); }), swBadATR) << fi << " " << di;
  }
}

TEST(ParseAtrTest, DefaultsWithoutInterfaceBytes) {
  ATRParameters p;
  p.WI = 99;
  ASSERT_TRUE(ParseAtr(HexBytes("3B 02 14 50"), true, p));
  const ATRParameters defaults;
  EXPECT_EQ(p.FI, defaults.FI);
  EXPECT_EQ(p.WI, 10);
  EXPECT_EQ(p.IFSC, 32);
  EXPECT_EQ(p.baudRate, 9600u);
  EXPECT_EQ(p.characterTime, 12u);
  EXPECT_EQ(p.T1Offered, 0);
  EXPECT_EQ(p.FirstNotT0, 0);
}

TEST(ParseAtrTest, UnusableAtrs) {
  ATRParameters p;
  EXPECT_FALSE(ParseAtr({}, true, p));
  EXPECT_FALSE(ParseAtr(HexBytes("3B 02 14"), true, p));
  EXPECT_FALSE(ParseAtr(HexBytes("3C 02 14 50"), true, p));  // bad TS
  EXPECT_TRUE(ParseAtr(HexBytes("3F 02 14 50"), true, p));   // inverse convention, converted
}

TEST(ParseAtrTest, TckChecksTheWholeAtr) {
  ATRParameters p;
  // TD1 = 81 (T=1, TD2 follows), TD2 = 31 (T=1: TA3 and TB3).
  EXPECT_FALSE(ParseAtr(WithWrongTck("3B 80 81 31 FE 45"), true, p));
  EXPECT_TRUE(ParseAtr(WithWrongTck("3B 80 81 31 FE 45"), false, p));  // check byte ignored
  ASSERT_TRUE(ParseAtr(WithTck("3B 80 81 31 FE 45"), true, p));
  EXPECT_EQ(p.T1Offered, 1);
  EXPECT_EQ(p.FirstNotT0, 1);
  EXPECT_EQ(p.IFSC, 0xFE);
  EXPECT_EQ(p.BWI, 4);
  EXPECT_EQ(p.CWI, 5);
}

TEST(ParseAtrTest, GlobalAndProtocolBytes) {
  ATRParameters p;
  // TA1 = 96 and TA2 = 01: specific mode at the TA1 speed, running T=1.
  ASSERT_TRUE(ParseAtr(WithTck("3B 90 96 11 01"), true, p));
  EXPECT_EQ(p.FI, 9);
  EXPECT_EQ(p.DI, 6);
  EXPECT_EQ(p.baudRate, 223200u);
  EXPECT_EQ(p.FirstNotT0, 1);

  // TA2 with bit 10 set: implicit parameters, negotiable speed.
  ASSERT_TRUE(ParseAtr(WithTck("3B 90 96 11 11"), true, p));
  EXPECT_EQ(p.baudRate, 9600u);

  // TA1 = 13 without TA2, T=0 only.
  ASSERT_TRUE(ParseAtr(HexBytes("3B 10 13"), true, p));
  EXPECT_EQ(p.baudRate, 9600u);
  EXPECT_EQ(p.DI, 3);

  // TC1, TC2 (WI); TB1 and TB2 are skipped.
  ASSERT_TRUE(ParseAtr(HexBytes("3B E0 AA 05 60 BB 80"), true, p));
  EXPECT_EQ(p.N, 5);
  EXPECT_EQ(p.WI, 0x80);
  EXPECT_EQ(p.characterTime, 17u);
  EXPECT_EQ(p.FirstNotT0, 0);

  // Two T=1 groups: the later bytes win. TD2 = B1 (TA3, TB3, TD3), TD3 = 31 (TA4, TB4).
  ASSERT_TRUE(ParseAtr(WithTck("3B 80 81 B1 20 11 31 40 22"), true, p));
  EXPECT_EQ(p.IFSC, 0x40);
  EXPECT_EQ(p.BWI, 2);
  EXPECT_EQ(p.CWI, 2);

  // Bytes of other protocols are skipped: TD2 = 72 (T=2 with TA3 TB3 TC3).
  ASSERT_TRUE(ParseAtr(WithTck("3B 80 80 72 00 FF 07"), true, p));
  EXPECT_EQ(p.IFSC, 32);
  EXPECT_EQ(p.T1Offered, 0);
}

TEST(ParseAtrTest, CharacterTime) {
  ATRParameters p;
  ASSERT_TRUE(ParseAtr(HexBytes("3B 40 FF"), true, p));  // TC1 = FF
  EXPECT_EQ(p.characterTime, 11u);
  // T=15 present: (N x baud + rate / 2) / rate + 12 with N = 2 at 9600: 24000 / 9600 = 2.
  ASSERT_TRUE(ParseAtr(WithTck("3B C0 02 80 0F"), true, p));
  EXPECT_EQ(p.characterTime, 14u);
  // Specific mode at 111600 baud (TA1 = 95, TA2 = 00), N = 3: T=15 keeps it at N + 12.
  ASSERT_TRUE(ParseAtr(WithTck("3B D0 95 03 90 00 0F"), true, p));
  EXPECT_EQ(p.baudRate, 111600u);
  EXPECT_EQ(p.characterTime, 15u);
  // A reserved Di (TA1 = 97) at the negotiable speed is no error, T=15 or not.
  ASSERT_TRUE(ParseAtr(WithTck("3B D0 97 02 80 0F"), true, p));
  EXPECT_EQ(p.baudRate, 9600u);
  EXPECT_EQ(p.characterTime, 14u);
}

TEST(ParseAtrTest, ParametersThatCannotBeHonoured) {
  ATRParameters p;
  const char* bad[] = {
      "3B 80 81 11 00",  // IFSC 0
      "3B 80 81 11 FF",  // IFSC 255
      "3B 80 81 41 02",  // T=1 check kind above 1
      "3B 80 81 41 01",  // CRC for a card whose first protocol is not T=0
      "3B 90 71 11 01",  // reserved Fi in specific mode (TA2 = 01)
      "3B 90 1A 11 01",  // reserved Di in specific mode
  };
  for (const char* atr : bad) {
    EXPECT_EQ(SwOf([&] { ParseAtr(WithTck(atr), true, p); }), swBadATR) << atr;
  }
  // CRC is fine for a card that starts at T=0; a reserved Fi is fine at the negotiable speed.
  EXPECT_TRUE(ParseAtr(WithTck("3B 80 80 41 01"), true, p));
  EXPECT_TRUE(ParseAtr(HexBytes("3B 10 71"), true, p));
}

// Captures the trace entries reported while a test runs.
struct TraceCapture {
  struct Entry {
    std::int32_t port;
    Bytes bytes;
    std::int32_t kind;
  };
  static inline std::vector<Entry> entries;
  static void Hook(std::int32_t port, const std::uint8_t* bytes, std::uint16_t length,
                   std::int32_t kind) {
    entries.push_back({port, Bytes(bytes, bytes + length), kind});
  }
  TraceCapture() {
    entries.clear();
    TraceHook = Hook;
  }
  ~TraceCapture() { TraceHook = nullptr; }
};

TEST(EvaluateAtrTest, ChoosesTheProtocol) {
  const Bytes t0Only = HexBytes("3B 02 14 50");
  const Bytes t0OffersT1 = WithTck("3B 80 80 01");  // TD1 T=0, TD2 T=1
  const Bytes t1First = WithTck("3B 80 81 31 FE 45");
  const struct {
    const Bytes& atr;
    int requested;
    int isT1;  // -1: swBadATR
  } cases[] = {
      {t0Only, kRequestAny, 0},     {t0Only, kRequestT0, 0},     {t0Only, kRequestT1, -1},
      {t0OffersT1, kRequestAny, 0}, {t0OffersT1, kRequestT1, 1}, {t1First, kRequestAny, 1},
      {t1First, kRequestT1, 1},     {t1First, kRequestT0, -1},   {t0Only, 7, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<T0T1Protocol> slot = std::make_unique<T0>(ATRParameters{});
    const std::uint16_t sw = SwOf([&] { EvaluateAtr(c.atr, slot, 0, c.requested, true); });
    if (c.isT1 < 0) {
      EXPECT_EQ(sw, swBadATR);
      EXPECT_EQ(slot, nullptr);  // the old object is gone too
    } else {
      ASSERT_EQ(sw, 0);
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(slot->IsT1, c.isT1);
      EXPECT_EQ(dynamic_cast<T1*>(slot.get()) != nullptr, c.isT1 == 1);
    }
  }
}

TEST(EvaluateAtrTest, UnusableAtrLeavesNoProtocol) {
  std::unique_ptr<T0T1Protocol> slot;
  EXPECT_EQ(SwOf([&] { EvaluateAtr(WithWrongTck("3B 80 81 31 FE 45"), slot, 0, 255, true); }),
            swBadATR);
  EXPECT_EQ(slot, nullptr);
  // The reader that does not check TCK accepts it.
  EvaluateAtr(WithWrongTck("3B 80 81 31 FE 45"), slot, 0, 255, false);
  EXPECT_EQ(slot->IsT1, 1);
}

TEST(EvaluateAtrTest, TracesTheAtrUnderItsPort) {
  TraceCapture capture;
  std::unique_ptr<T0T1Protocol> slot;
  EvaluateAtr(HexBytes("3B 00"), slot, 0, 255, true);
  EXPECT_TRUE(TraceCapture::entries.empty());
  EXPECT_EQ(SwOf([&] { EvaluateAtr(HexBytes("3B 01"), slot, 201, 255, true); }), swBadATR);
  ASSERT_EQ(TraceCapture::entries.size(), 1u);  // traced before it was checked
  EXPECT_EQ(TraceCapture::entries[0].port, 201);
  EXPECT_EQ(TraceCapture::entries[0].kind, kTraceAtr);
  EXPECT_EQ(TraceCapture::entries[0].bytes, HexBytes("3B 01"));
}

TEST(EvaluateAtrTest, SpecialAtrStaysAtT0) {
  const Bytes atr = SpecialAtr();
  ASSERT_EQ(atr.size(), 24u);
  ATRParameters p;
  ASSERT_TRUE(ParseAtr(atr, true, p));
  EXPECT_EQ(p.T1Offered, 1);
  EXPECT_EQ(p.WI, 0x80);
  EXPECT_EQ(p.IFSC, 0x80);
  EXPECT_EQ(p.BWI, 7);
  EXPECT_EQ(p.CWI, 5);
  EXPECT_EQ(p.DI, 3);
  EXPECT_EQ(p.characterTime, 11u);

  std::unique_ptr<T0T1Protocol> slot;
  EvaluateAtr(atr, slot, 0, 255, true);
  EXPECT_EQ(slot->IsT1, 0);
  EXPECT_EQ(slot->T1Offered, 0);
  EXPECT_EQ(static_cast<T0*>(slot.get())->waiting_time(), 12800u);

  // Any other ATR offering T=1 keeps the flag.
  Bytes other = atr;
  other[10] = 'Q';
  other.back() ^= 'K' ^ 'Q';
  EvaluateAtr(other, slot, 0, 255, true);
  EXPECT_EQ(slot->T1Offered, 1);
}

TEST(T1TimingTest, WaitingTimes) {
  ATRParameters p;
  T1 t1(p);
  t1.ComputeTiming();
  EXPECT_EQ(t1.bwt_etu(), 9600u * 16 / 10 + 11);
  EXPECT_EQ(t1.bwt(), 1602u);  // ceil(15371 x 1000 / 9600)
  EXPECT_EQ(t1.cwt(), 855u);   // ceil(8203 x 1000 / 9600)
  // The fastest card with the longest BWI: b x 2^15 does not fit 32 bits.
  p.baudRate = 307200;
  p.BWI = 15;
  p.CWI = 0;
  T1 fast(p);
  fast.ComputeTiming();
  EXPECT_EQ(fast.bwt_etu(), 1006632971u);
  EXPECT_EQ(fast.bwt(), 3276801u);
  EXPECT_EQ(fast.cwt(), 2u);
}

class PpsTest : public ::testing::Test {
 protected:
  // Evaluates the ATR for the fake reader and returns the slot.
  std::unique_ptr<T0T1Protocol>& Reset(const Bytes& atr) {
    reader.WithAtr(atr);
    reader.ColdReset();
    return reader.protocol_slot();
  }
  FakeReader reader;
};

TEST_F(PpsTest, RaisesTheSpeedOnAnEcho) {
  auto& slot = Reset(HexBytes("3B 10 13"));  // TA1 = 13, T=0 only
  // PCK is the XOR of FF 10 12: FD.
  reader.Answer(HexBytes("FF 10 12 FD"));
  NegotiatePps(slot, 0x06);
  EXPECT_EQ(reader.lastSent(), HexBytes("FF 10 12 FD"));
  EXPECT_EQ(reader.lastTimeout1, 1000u);
  EXPECT_EQ(reader.lastTimeout2, 1000u);
  EXPECT_EQ(slot->baudRate, 19200u);
  EXPECT_EQ(slot->IsT1, 0);
  EXPECT_EQ(slot->reader, &reader);
}

TEST_F(PpsTest, CardOfferingT1SwitchesOnAnEcho) {
  auto& slot = Reset(WithTck("3B 90 13 80 01"));
  reader.Answer(HexBytes("FF 11 12 FC"));
  NegotiatePps(slot, 0x06);
  EXPECT_EQ(reader.lastSent(), HexBytes("FF 11 12 FC"));
  EXPECT_EQ(slot->IsT1, 1);
  EXPECT_NE(dynamic_cast<T1*>(slot.get()), nullptr);
  EXPECT_EQ(slot->baudRate, 19200u);
  EXPECT_EQ(slot->reader, &reader);
  EXPECT_EQ(static_cast<T1*>(slot.get())->bwt_etu(), 19200u * 16 / 10 + 11);  // new speed
}

TEST_F(PpsTest, ShortAnswerKeepsTheSpeed) {
  auto& slot = Reset(WithTck("3B 90 13 80 01"));
  reader.Answer(HexBytes("FF 01 FE"));  // PPS0 without bit 10, PCK = FF ^ 01
  NegotiatePps(slot, 0x06);
  EXPECT_EQ(slot->IsT1, 1);
  EXPECT_EQ(slot->baudRate, 9600u);
}

TEST_F(PpsTest, SwitchToT1AtThePresentSpeed) {
  auto& slot = Reset(WithTck("3B 90 13 80 01"));
  reader.Answer(HexBytes("FF 01 FE"));
  NegotiatePps(slot, 0);
  EXPECT_EQ(reader.lastSent(), HexBytes("FF 01 FE"));
  EXPECT_EQ(slot->IsT1, 1);
  EXPECT_EQ(slot->baudRate, 9600u);
}

TEST_F(PpsTest, NothingToNegotiate) {
  // T=0 only and no speed in common.
  auto& slot = Reset(HexBytes("3B 10 13"));
  NegotiatePps(slot, 0);
  // Specific mode: the speed is fixed.
  Reset(WithTck("3B 90 96 11 01"));
  NegotiatePps(slot, 0x3FC);
  // Already T=1 with nothing faster.
  Reset(WithTck("3B 80 81 31 FE 45"));
  NegotiatePps(slot, 0x3FC);
  EXPECT_TRUE(reader.exchanges().empty());
}

TEST_F(PpsTest, UnexpectedAnswersThrow) {
  const char* answers[] = {
      "",         "FF 10 12",    "FF 10 12 FC",       "FF 10 13 FC",   "FF 00 FE",
      "FE 00 FF", "FF 00 FF 00", "FF 10 12 FD 00 00", "FF 10 12 FD 00"};
  for (const char* answer : answers) {
    auto& slot = Reset(HexBytes("3B 10 13"));
    reader.Answer(HexBytes(answer));
    EXPECT_EQ(SwOf([&] { NegotiatePps(slot, 0x06); }), swPTSError) << answer;
  }
  auto& slot = Reset(HexBytes("3B 10 13"));
  reader.Answer(HexBytes("FF 00 FF"));  // the short form of an accepted request
  NegotiatePps(slot, 0x06);
  EXPECT_EQ(slot->baudRate, 9600u);
}

TEST_F(PpsTest, TargetDiFromCardAndReader) {
  const struct {
    std::uint8_t d;
    std::uint32_t mask;
    std::uint8_t target;  // 0: no request
  } cases[] = {
      {6, 0x040, 6}, {6, 0x200, 9}, {9, 0x200, 9}, {9, 0x040, 0}, {5, 0x020, 5},
      {8, 0x020, 0}, {8, 0x120, 8}, {9, 0x020, 5}, {5, 0x100, 8}, {4, 0x010, 4},
      {3, 0x010, 0}, {5, 0x010, 4}, {3, 0x008, 3}, {2, 0x008, 0}, {4, 0x008, 3},
      {2, 0x004, 2}, {1, 0x004, 0}, {1, 0x3FC, 0}, {6, 0x3FC, 6}, {8, 0x3BC, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "D " << int{c.d} << " mask " << c.mask);
    const Bytes atr = {0x3B, 0x10, static_cast<std::uint8_t>(0x10 | c.d)};
    auto& slot = Reset(atr);
    const std::size_t before = reader.exchanges().size();
    if (c.target != 0) {
      const std::uint8_t pps1 = 0x10 | c.target;
      reader.Answer({0xFF, 0x10, pps1, static_cast<std::uint8_t>(0xFF ^ 0x10 ^ pps1)});
    }
    ASSERT_EQ(SwOf([&] { NegotiatePps(slot, c.mask); }), 0);
    if (c.target == 0) {
      EXPECT_EQ(reader.exchanges().size(), before);
      EXPECT_EQ(slot->baudRate, 9600u);
    } else {
      EXPECT_EQ(reader.lastSent()[2], 0x10 | c.target);
      EXPECT_EQ(slot->baudRate, BaudRate(1, c.target));
    }
  }
}

TEST(HistoricalBytesTest, FromValidAtrsOnly) {
  const auto two = HexBytes("3B 02 14 50");
  EXPECT_EQ(Bytes(HistoricalBytes(two).begin(), HistoricalBytes(two).end()), HexBytes("14 50"));
  const auto special = SpecialAtr();
  const auto hist = HistoricalBytes(special);
  EXPECT_EQ(std::string(hist.begin(), hist.end()), "KX4.1 RSA-AES");
  EXPECT_TRUE(HistoricalBytes(HexBytes("3B 00")).empty());
  EXPECT_EQ(SwOf([] { HistoricalBytes(HexBytes("3B 02 14")); }), swBadATR);
  EXPECT_EQ(SwOf([] { HistoricalBytes({}); }), swBadATR);
}

TEST(ConvertInverseTest, BitReversedComplement) {
  Bytes b = HexBytes("3F 03 00 FF 01 80 0F");
  ConvertInverse(b.data(), b.size());
  EXPECT_EQ(b, HexBytes("03 3F FF 00 7F FE 0F"));
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  Bytes round = all;
  ConvertInverse(round.data(), round.size());
  ConvertInverse(round.data(), round.size());
  EXPECT_EQ(round, all);
}

}  // namespace
}  // namespace kx
