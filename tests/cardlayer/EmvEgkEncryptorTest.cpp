// The EMV and eGK secure-messaging encryptors on a scripted reader: commands and answers byte
// for byte against values composed from OpenSSL, the refusals, and the counters and chaining
// MAC kept in step with the card when a command is refused.
#include <gtest/gtest.h>

#include "base/Codes.h"
#include "cardlayer/CommandExchange.h"
#include "cardlayer/EmvEgkEncryptors.h"
#include "cardlayer/EncryptionParameters.h"
#include "cardlayer/Encryptor.h"
#include "libraries/LibraryTestSupport.h"
#include "support/FakeReader.h"
#include "support/SmOracle.h"
#include "support/StatusWord.h"
#include "support/TestEncryptionParameters.h"

namespace kx::test {
namespace {

const Bytes kKey =
    Hex("00112233445566778899AABBCCDDEEFF"    // encryption key
        "0123456789ABCDEFFEDCBA9876543210"    // MAC key
        "F0E1D2C3B4A5968778695A4B3C2D1E0F");  // eGK3: 48 bytes in all
const Bytes kEnc = Part(kKey, 0, 16), kMacKey = Part(kKey, 16, 16);

class EmvEgkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reader.WithAtr(HexBytes("3B 80 01 81"));
    reader.ColdReset();
    reader.CheckResponseLength = 0;
    params.keys[5] = kKey;
  }
  Bytes Run(const Bytes& command) {
    Bytes buffer = command;
    auto length = static_cast<std::uint16_t>(buffer.size());
    buffer.resize(10000);
    ExchangeCommand(reader, params, buffer.data(), length, 10000);
    buffer.resize(length);
    return buffer;
  }
  // Sends the command with the reader answering `answer`; returns what the card saw.
  Bytes Sent(const Bytes& command, const Bytes& answer = Hex("9000")) {
    reader.Answer(answer);
    Run(command);
    return reader.lastSent();
  }
  Encryptor& encryptor() { return ReaderEncryptor(reader); }
  eGKEncryptor& egk() { return dynamic_cast<eGKEncryptor&>(*encryptor().algorithm()); }

  TestEncryptionParameters params;
  FakeReader reader;
};

// The MAC of the case 1 command 80 CA 00 00 after the chaining MAC (none for the first).
Bytes CommandMac(const Bytes& chain) {
  return OracleRetailMac(kMacKey, Pad2(Concat(chain, Hex("80CA000008"))));
}

TEST_F(EmvEgkTest, EmvMacOnlyChainsEveryMac) {
  EXPECT_EQ("9000", ToHex(Run(Hex("C010C005"))));
  EXPECT_TRUE(reader.exchanges().empty());
  EXPECT_EQ(0xC0, params.algorithm);
  EXPECT_EQ(5, params.key[1]);

  const Bytes c1 = CommandMac({});
  EXPECT_EQ(ToHex(Concat(Hex("80CA000008"), c1)), ToHex(Sent(Hex("80CA0000"))));
  const Bytes c2 = CommandMac(c1);
  EXPECT_EQ(ToHex(Concat(Hex("80CA000008"), c2)), ToHex(Sent(Hex("80CA0000"))));

  // A response: data, the MAC over the chaining MAC and the data, SW.
  const Bytes r3 = OracleRetailMac(kMacKey, Pad2(Concat(CommandMac(c2), Hex("1122"))));
  reader.Answer(Concat(Hex("1122"), Concat(r3, Hex("9000"))));
  EXPECT_EQ("11229000", ToHex(Run(Hex("80CA0000"))));
  // A bare 9000 passes without a MAC.
  reader.Answer(Hex("9000"));
  EXPECT_EQ("9000", ToHex(Run(Hex("80CA0000"))));
  const Bytes c4 = CommandMac(r3);
  // A wrong MAC is refused.
  reader.Answer(Concat(Hex("1122"), Concat(r3, Hex("9000"))));
  EXPECT_EQ(swBadDesResponse, SwOf([&] { Run(Hex("80CA0000")); }));
  const Bytes c5 = CommandMac(c4);
  // MAC and SW only: the MAC over the chaining MAC alone.
  const Bytes r6 = OracleRetailMac(kMacKey, Pad2(CommandMac(c5)));
  reader.Answer(Concat(r6, Hex("9000")));
  EXPECT_EQ("9000", ToHex(Run(Hex("80CA0000"))));

  // END with Le: the chaining MAC and 90 00 without asking the card.
  const std::size_t sent = reader.exchanges().size();
  EXPECT_EQ(ToHex(Concat(r6, Hex("9000"))), ToHex(Run(Hex("C012000008"))));
  EXPECT_EQ(sent, reader.exchanges().size());
  EXPECT_EQ(nullptr, encryptor().algorithm());
}

TEST_F(EmvEgkTest, EmvEncryptsFromTheSecondCommand) {
  Run(Hex("C010C105"));
  const Bytes mac1 = OracleRetailMac(kMacKey, Pad2(Hex("80CA000008")));
  EXPECT_EQ(ToHex(Concat(Hex("80CA000008"), mac1)), ToHex(Sent(Hex("80CA0000"))));
  // Case 3 with 3 data bytes: one encrypted block and the MAC over the plain data and Lc 0B.
  const Bytes mac2 = OracleRetailMac(kMacKey, Pad2(Concat(mac1, Hex("80DA00000B010203"))));
  const Bytes crypt = OracleTdesCbc(kEnc, Hex("010203"));
  EXPECT_EQ(ToHex(Concat(Concat(Hex("80DA000010"), crypt), mac2)), ToHex(Sent(Hex("80DA0000030102"
                                                                                  "03"))));

  // MAC and SW only carry no cryptogram.
  reader.Answer(Concat(mac2, Hex("9000")));
  EXPECT_EQ(swBadDesResponse, SwOf([&] { Run(Hex("80CA0000")); }));
}

TEST_F(EmvEgkTest, EmvResponsesUnderEncryption) {
  Run(Hex("C010C105"));
  const Bytes mac1 = OracleRetailMac(kMacKey, Pad2(Hex("80CA000008")));
  const Bytes plain = Hex("A1A2A3");
  const Bytes good =
      Concat(OracleTdesCbc(kEnc, plain),
             Concat(OracleRetailMac(kMacKey, Pad2(Concat(mac1, plain))), Hex("9000")));
  reader.Answer(good);
  EXPECT_EQ("a1a2a39000", ToHex(Run(Hex("80CA0000"))));
  // Bad padding (the MAC is computed over all eight bytes) is refused like a bad MAC.
  Run(
      Hex("C01200"
          "00"));
  Run(Hex("C010C105"));
  const Bytes noPad = Hex("A1A2A3A4A5A6A7A8");
  reader.Answer(Concat(EvpCrypt("DES-EDE-CBC", true, kEnc, Bytes(8, 0), noPad),
                       Concat(OracleRetailMac(kMacKey, Pad2(Concat(mac1, noPad))), Hex("9000"))));
  EXPECT_EQ(swBadDesResponse, SwOf([&] { Run(Hex("80CA0000")); }));
}

TEST_F(EmvEgkTest, EmvLengthFieldsAndRefusals) {
  Run(Hex("C010C005"));
  // Extended case 2: 00 08 follow the existing 00; 17 bytes.
  const Bytes mac = OracleRetailMac(kMacKey, Pad2(Hex("80CA0000000008")));
  const Bytes sent = Sent(Hex("80CA0000000100"));
  EXPECT_EQ(ToHex(Concat(Concat(Hex("80CA0000000008"), mac), Hex("0100"))), ToHex(sent));
  EXPECT_EQ(17u, sent.size());

  // A short command whose Lc would pass 255 is refused and the chaining MAC stays.
  Bytes big = Hex("80DA0000F8");
  big.resize(5 + 0xF8, 0x11);
  EXPECT_EQ(swCommandTooLong, SwOf([&] { Sent(big); }));
  const Bytes next = OracleRetailMac(kMacKey, Pad2(Concat(mac, Hex("80CA000008"))));
  EXPECT_EQ(ToHex(Concat(Hex("80CA000008"), next)), ToHex(Sent(Hex("80CA0000"))));
}

TEST_F(EmvEgkTest, StartKeysAndReaderValue) {
  params.keys[6] = Bytes(31, 1);
  EXPECT_EQ(swKeyTooShort, SwOf([&] { Run(Hex("C010C006")); }));
  EXPECT_EQ(swLcLeError, SwOf([&] { Run(Hex("C010C00501")); }));
  EXPECT_EQ(swLcLeError, SwOf([&] {
              Run(
                  Hex("C010C205"
                      "04"
                      "01020304"));
            }));
  params.keys[5] = Part(kKey, 0, 47);
  EXPECT_EQ(swKeyTooShort, SwOf([&] { Run(Concat(Hex("C010C30510"), Bytes(16, 0))); }));
  params.keys[5] = kKey;
  // P1 with bit 3: the reader value is the key, not key 255.
  EXPECT_EQ(swKeyNotLoaded, SwOf([&] { Run(Hex("C010C8FF")); }));
  encryptor().SetReaderValue(kKey.data(), 32);
  EXPECT_EQ("9000", ToHex(Run(Hex("C010C8FF"))));
  EXPECT_EQ(0xC0, params.algorithm);
  EXPECT_EQ(ToHex(Concat(Hex("80CA000008"), OracleRetailMac(kMacKey, Pad2(Hex("80CA000008"))))),
            ToHex(Sent(Hex("80CA0000"))));
}

const Bytes kSsc = Hex("00000000000000FE");

Bytes EgkMac(const Bytes& counter, const Bytes& input, const Bytes& key = kMacKey) {
  return OracleRetailMac(key, Pad2(Concat(counter, input)));
}

TEST_F(EmvEgkTest, EgkCommands) {
  EXPECT_EQ("9000", ToHex(Run(Concat(Hex("C010C20508"), kSsc))));
  EXPECT_EQ(0xC2, params.algorithm);
  // Case 1: the header alone, completed by the MAC padding.
  EXPECT_EQ(
      ToHex(Concat(Concat(Hex("0CCA00000A8E08"), EgkMac(Hex("00000000000000FF"), Hex("0CCA0000"))),
                   Hex("00"))),
      ToHex(Sent(Hex("00CA0000"), Hex("6A82"))));
  // That 6A82 ended the encryption; start again at the same counter.
  EXPECT_EQ(nullptr, encryptor().algorithm());
  Run(Concat(Hex("C010C20508"), kSsc));
  // Case 2 short, Le 10: DO97 and the MAC over the padded header and DO97.
  const Bytes mac = EgkMac(Hex("00000000000000FF"), Hex("0CB0000080000000970110"));
  EXPECT_EQ(ToHex(Concat(Concat(Hex("0CB000000D9701108E08"), mac), Hex("00"))),
            ToHex(Sent(Hex("00B0000010"), Hex("6A82"))));
  Run(Concat(Hex("C010C20508"), kSsc));
  // Case 4: DO87 with the cryptogram, DO97, DO8E.
  const Bytes do87 = Concat(Hex("870901"), OracleTdesCbc(kEnc, Hex("AABBCC")));
  const Bytes mac4 =
      EgkMac(Hex("00000000000000FF"), Concat(Concat(Hex("0CD6000080000000"), do87), Hex("970100")));
  EXPECT_EQ(ToHex(Concat(Concat(Concat(Hex("0CD6000018"), do87), Concat(Hex("9701008E08"), mac4)),
                         Hex("00"))),
            ToHex(Sent(Hex("00D6000003AABBCC00"), Hex("6A82"))));
  Run(Concat(Hex("C010C20508"), kSsc));
  // A command too long for the short form leaves the counter alone.
  Bytes big = Hex("00D60000F0");
  big.resize(5 + 0xF0, 0x22);
  EXPECT_EQ(swCommandTooLong, SwOf([&] { Sent(big); }));
  EXPECT_EQ("00000000000000fe", ToHex(Bytes(egk().macCounter().begin(), egk().macCounter().end())));
}

TEST_F(EmvEgkTest, EgkResponses) {
  Run(Concat(Hex("C010C20508"), kSsc));
  // Command MAC with FF, the answer's MAC with the next value (00..0100).
  const Bytes next = Hex("0000000000000100");
  const Bytes status = Hex("99029000");
  reader.Answer(Concat(Concat(status, Concat(Hex("8E08"), EgkMac(next, status))), Hex("9000")));
  EXPECT_EQ("9000", ToHex(Run(Hex("00CA0000"))));

  const Bytes after = Hex("0000000000000102");
  const Bytes do87 = Concat(Hex("870901"), OracleTdesCbc(kEnc, Hex("5566")));
  reader.Answer(Concat(Concat(do87, Concat(Hex("8E08"), EgkMac(after, do87))), Hex("9000")));
  EXPECT_EQ("55669000", ToHex(Run(Hex("00CA0000"))));

  const struct {
    const char* name;
    Bytes answer;
  } refused[] = {
      {"bare 9000", Hex("9000")},
      {"wrong MAC", Concat(Concat(status, Concat(Hex("8E08"), Bytes(8, 0))), Hex("9000"))},
      {"too short", Hex("8E08000000009000")},
      {"DO87 with DO99",
       Concat(Concat(Concat(do87, status), Concat(Hex("8E08"), Bytes(8, 0))), Hex("9000"))},
  };
  for (const auto& r : refused) {
    reader.Answer(r.answer);
    EXPECT_EQ(swBadDesResponse, SwOf([&] { Run(Hex("00CA0000")); })) << r.name;
    EXPECT_NE(nullptr, encryptor().algorithm()) << r.name;
  }
  // DO87 with DO99 under a correct MAC is still not one object.
  Run(Hex("C0120000"));
  Run(Concat(Hex("C010C20508"), kSsc));
  const Bytes both = Concat(do87, status);
  reader.Answer(Concat(Concat(both, Concat(Hex("8E08"), EgkMac(next, both))), Hex("9000")));
  EXPECT_EQ(swBadDesResponse, SwOf([&] { Run(Hex("00CA0000")); }));
  // A bare error status ends the encryption and reaches the caller.
  reader.Answer(Hex("6982"));
  EXPECT_EQ("6982", ToHex(Run(Hex("00CA0000"))));
  EXPECT_EQ(nullptr, encryptor().algorithm());
}

TEST_F(EmvEgkTest, Egk3CountersAndIv) {
  const Bytes encCounter = Hex("1000000000000000");
  EXPECT_EQ("9000",
            ToHex(Run(Concat(Hex("C010C30510"), Concat(encCounter, Hex("2000000000000000"))))));
  const Bytes key3Enc = Part(kKey, 0, 24), key3Mac = Part(kKey, 24, 24);
  // Answered with a bare 9000 (refused; the encryption stays): the commands are what counts.
  auto send = [&](const Bytes& command) {
    reader.Answer(Hex("9000"));
    EXPECT_EQ(swBadDesResponse, SwOf([&] { Run(command); }));
    return reader.lastSent();
  };
  // Two commands without data: only the MAC counter moves.
  EXPECT_EQ(ToHex(Concat(Concat(Hex("0CCA00000A8E08"),
                                EgkMac(Hex("2000000000000001"), Hex("0CCA0000"), key3Mac)),
                         Hex("00"))),
            ToHex(send(Hex("00CA0000"))));
  send(Hex("00CA0000"));
  EXPECT_EQ("2000000000000002",
            Upper(ToHex(Bytes(egk().macCounter().begin(), egk().macCounter().end()))));
  EXPECT_EQ(ToHex(encCounter),
            ToHex(Bytes(egk().encryptionCounter().begin(), egk().encryptionCounter().end())));
  // With data: the incremented encryption counter is the IV.
  const Bytes sent = send(Hex("00D6000002AABB"));
  const Bytes crypt = OracleTdesCbc(key3Enc, Hex("AABB"), Hex("1000000000000001"));
  EXPECT_EQ(ToHex(Concat(Hex("0CD6000015870901"), crypt)), ToHex(Part(sent, 0, 16)));
}

}  // namespace
}  // namespace kx::test
