/*
 * Runs the EM-Marin serial reader against an emulated device on a bench. SetUp opens the bench, so
 * every test starts with the reader already detected. Fields of the emulated device are set before
 * the reset or exchange that must see them: ATR, inverse convention, noise before the ATR, echo
 * corruption and card presence. Between steps, the line is purged so that bytes left by an earlier
 * reset or failure are not read as part of the next reply.
 */
#include <gtest/gtest.h>

#include "base/Codes.h"
#include "protocol/T1.h"
#include "readers/EMMarinReader.h"
#include "readers/SerialReaderBench.h"

namespace kx {
namespace {

class EMMarinTest : public ::testing::Test {
 protected:
  void SetUp() override { bench.Open(); }
  SerialBench<EMMarinDevice> bench;
};

TEST_F(EMMarinTest, DetectedAndResetThroughItsControlBytes) {
  EXPECT_NE(dynamic_cast<EMMarinReader*>(bench.reader), nullptr);
  EXPECT_EQ(bench.reader->name(), "EM-Marin EMSK4600");
  bench.reader->ColdReset();
  // This lists the control bytes the device has recorded by the end of a cold reset of a
  // direct-convention card, in the order they were sent.
  EXPECT_EQ(bench.device.controls, (std::vector<std::uint8_t>{0xDF, 0x9B, 0x57}));
  EXPECT_EQ(bench.reader->atr()[0], 0x3B);
  EXPECT_EQ(bench.reader->inverse_convention, 0);
  // The default ATR has no TA1, so the host line stays at 9600 baud with even parity after the
  // reset.
  EXPECT_EQ(bench.line.HostFrame(), (Frame{9600, Parity::kEven}));
  EXPECT_EQ(bench.Command(HexBytes("00 B0 00 00 02")), HexBytes("00 01 90 00"));
  const Bytes answer = bench.Command(HexBytes("00 88 00 00 02 00 00 10"));
  ASSERT_EQ(answer.size(), 18u);
  // The second APDU the card sees is the case-4 command without its trailing Le byte 10.
  EXPECT_EQ(bench.device.card.apdus[1], HexBytes("00 88 00 00 02 00 00"));
}

TEST_F(EMMarinTest, InverseConventionCardKeepsOddParityInFastMode) {
  // TA1 18: DI 8, 115200 baud after the PPS, then the reader's fast mode.
  bench.device.atr = {0x3F, 0x10, 0x18};
  bench.device.inverse = true;
  ASSERT_EQ(SwOf([&] { bench.reader->ColdReset(); }), 0);
  EXPECT_EQ(bench.reader->atr()[0], 0x3F);
  EXPECT_EQ(bench.reader->inverse_convention, 1);
  EXPECT_TRUE(dynamic_cast<EMMarinReader&>(*bench.reader).fast_mode());
  EXPECT_TRUE(bench.device.fast());  // the control byte 13 reached the reader unconverted
  EXPECT_EQ(bench.line.HostFrame(), (Frame{115200, Parity::kOdd}));
  // The inner EXPECT sits inside SwOf, so a thrown status word is reported as a nonzero code and
  // does not end the test.
  EXPECT_EQ(SwOf([&] {
              EXPECT_EQ(bench.Command(HexBytes("00 B0 00 00 03")), HexBytes("00 01 02 90 00"));
            }),
            0);
  EXPECT_EQ(bench.device.card.apdus.back(), HexBytes("00 B0 00 00 03"));
}

TEST_F(EMMarinTest, T1BlocksWithChaining) {
  bench.device.atr = WithTck({0x3B, 0x80, 0x01});
  bench.device.card.t1 = true;
  // Every command gets 70 bytes of 42 plus 90 00 back, which makes the 72 bytes checked below.
  bench.device.card.card.respond = [](const Bytes&) {
    Bytes out(70, 0x42);
    out.insert(out.end(), {0x90, 0x00});
    return out;
  };
  bench.reader->ColdReset();
  ASSERT_TRUE(bench.reader->protocol()->IsT1);
  Bytes command = HexBytes("00 D6 00 00 40");
  command.resize(5 + 0x40, 0x01);
  EXPECT_EQ(bench.Command(command).size(), 72u);
  // The card receives the whole 69-byte command: 5 header bytes plus 0x40 data bytes.
  EXPECT_EQ(bench.device.card.apdus.back(), command);
}

TEST_F(EMMarinTest, EchoesAreReadInChunksAndChecked) {
  bench.reader->ColdReset();
  struct Case {
    std::size_t count;
    std::vector<std::size_t> chunks;
  };
  // Each case pairs the number of bytes sent with the write sizes the line must record, for
  // example 20 bytes as writes of 16, 3 and 1.
  const Case cases[] = {{1, {1}}, {5, {4, 1}}, {16, {15, 1}}, {20, {16, 3, 1}}};
  for (const Case& c : cases) {
    bench.line.Purge();
    bench.line.clear_written();
    const Bytes bytes(c.count, 0x33);
    std::uint16_t expected = 0;
    // With no reply buffer and zero expected bytes, the exchange only sends the bytes and checks
    // their echoes.
    bench.reader->ExchangeRaw(bytes.data(), static_cast<std::uint16_t>(bytes.size()), nullptr,
                              expected, 100, 100);
    EXPECT_EQ(bench.line.writeSizes, c.chunks);
    bench.device.card.Reset();
  }
  bench.line.Purge();
  // The device echoes 0x34 for the 0x33 that was sent, and that mismatch must become a reader
  // error.
  bench.device.corruptEcho = 0x34;
  std::uint16_t expected = 0;
  const Bytes one = {0x33};
  EXPECT_EQ(SwOf([&] { bench.reader->ExchangeRaw(one.data(), 1, nullptr, expected, 100, 100); }),
            swCardReaderError);
}

TEST_F(EMMarinTest, AtrEndsWhereItIsComplete) {
  // T0 02 announces no interface bytes and two historical bytes, so the ATR is complete after 3B
  // 02 14 50, and AA BB are not part of it.
  bench.device.atr = HexBytes("3B 02 14 50 AA BB");
  bench.reader->ColdReset();
  EXPECT_EQ(Bytes(bench.reader->atr().begin(), bench.reader->atr().end()), HexBytes("3B 02 14 50"));
  // Bytes before TS are dropped, but not without end.
  bench.line.Purge();
  bench.device.noiseBeforeAtr = 5;
  EXPECT_EQ(SwOf([&] { bench.reader->ColdReset(); }), 0);
  bench.line.Purge();
  // Five stray bytes are skipped, but twice the skip limit makes the reset fail.
  bench.device.noiseBeforeAtr = 2 * kMaxSkippedBytes;
  EXPECT_EQ(SwOf([&] { bench.reader->ColdReset(); }), swCardReaderError);
  bench.line.Purge();
  bench.device.noiseBeforeAtr = 0;
  bench.device.atr = Bytes(40, 0x3B);
  bench.device.atr[1] = 0xFF;  // interface bytes without end
  EXPECT_EQ(SwOf([&] { bench.reader->ColdReset(); }), swBadATR);
}

TEST_F(EMMarinTest, PresenceAndMissingReader) {
  // Without a card, both the check and the reset fail with no card in the reader.
  bench.device.SetCard(bench.line, false);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), swNoCardInReader);
  EXPECT_EQ(SwOf([&] { bench.reader->ColdReset(); }), swNoCardInReader);
  bench.device.SetCard(bench.line, true);
  EXPECT_EQ(SwOf([&] { bench.reader->CheckCard(); }), 0);
  EXPECT_EQ(bench.reader->state(), kCardPresent);

  EmulatedLine nothing;  // CTS never follows RTS
  // This reader is built directly on a bare line, outside the bench, so opening finds no reader.
  EMMarinReader reader(nothing);
  EXPECT_EQ(SwOf([&] { reader.OpenReader(); }), swNoCardReader);
}

}  // namespace
}  // namespace kx
