// The descriptor-driven secure-messaging engine and its reader encryptor: protected commands
// and responses byte for byte against values composed from OpenSSL, every error code a card or
// a descriptor list can cause, and the counters and chained MACs written into the keys.
#include <gtest/gtest.h>

#include <functional>

#include "base/Exceptions.h"
#include "cardlayer/SecureMessaging.h"
#include "libraries/LibraryTestSupport.h"
#include "support/SmOracle.h"

namespace kx::test {
namespace {

using List = std::vector<std::uint16_t>;

// G = 1; DO87 with indicator 01, two-key triple DES CBC without IV; DO8E retail MAC, no IV.
const List kWorked = {0x0001, 0x2187, 0x3112, 0x0001, 0x028E, 0x3212};
// An optional DO87 and a status object DO99.
const List kWithStatus = {0x0001, 0xA187, 0x0001, 0x3112, 0x0001, 0x0399, 0x028E, 0x3212};

const Bytes kMacKey = Hex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kEncKey = Hex("89ABCDEF0123456701234567FEDCBA98");

std::uint32_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const SMException& e) {
    return e.code();
  }
  return 99;
}

SMEncryptor Make(const List& list, const Bytes& k2 = {}, const Bytes& k4 = {}) {
  return SMEncryptor(list, kMacKey, k2, kEncKey, k4);
}

Bytes Encrypt(SMEncryptor& e, Bytes command) {
  auto length = static_cast<std::uint16_t>(command.size());
  command.resize(10000);
  e.EncryptCommand(command.data(), length, 10000);
  command.resize(length);
  return command;
}

// Returns the plain response, or throws.
Bytes Decrypt(SMEncryptor& e, Bytes response, bool* kept = nullptr) {
  auto length = static_cast<std::uint16_t>(response.size());
  const bool stays = e.DecryptResponse(response.data(), length);
  if (kept != nullptr) *kept = stays;
  response.resize(length);
  return response;
}

// The objects, DO8E with their retail MAC, and SW.
Bytes Signed(const Bytes& objects, std::uint16_t sw = 0x9000) {
  const Bytes status = {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
  const Bytes mac = OracleRetailMac(kMacKey, Pad2(objects));
  return Concat(Concat(objects, Concat(Bytes{0x8E, 0x08}, mac)), status);
}

// The card's answer under kWithStatus: DO87 of the data (if any), DO99, DO8E over both.
Bytes CardAnswer(const Bytes& data, std::uint16_t sw = 0x9000) {
  Bytes objects;
  if (!data.empty()) {
    const Bytes crypt = OracleTdesCbc(kEncKey, data);
    objects = Concat(Bytes{0x87, static_cast<std::uint8_t>(crypt.size() + 1), 0x01}, crypt);
  }
  const Bytes status = {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
  return Signed(Concat(objects, Concat(Bytes{0x99, 0x02}, status)), sw);
}

TEST(SecureMessaging, WorkedCommandByteForByte) {
  const Bytes data = Hex("0102030405");
  const Bytes crypt = OracleTdesCbc(kEncKey, data);
  const Bytes do87 = Concat(Hex("870901"), crypt);
  {  // header MACed: CLA 0C, MAC over header, 80 00 00 00 and DO87
    SMEncryptor e = Make(kWorked);
    const Bytes mac = OracleRetailMac(kMacKey, Pad2(Concat(Hex("0CB0000180000000"), do87)));
    EXPECT_EQ(
        ToHex(Concat(Concat(Hex("0CB0000115"), do87), Concat(Concat(Hex("8E08"), mac), Hex("00")))),
        ToHex(Encrypt(e, Concat(Hex("00B0000105"), data))));
  }
  {  // G = 0: CLA 08 and only DO87 is MACed
    List list = kWorked;
    list[0] = 0;
    SMEncryptor e = Make(list);
    const Bytes mac = OracleRetailMac(kMacKey, Pad2(do87));
    EXPECT_EQ(
        ToHex(Concat(Concat(Hex("08B0000115"), do87), Concat(Concat(Hex("8E08"), mac), Hex("00")))),
        ToHex(Encrypt(e, Concat(Hex("00B0000105"), data))));
  }
  {  // an optional data rule and no data: no DO87, the MAC covers the header alone
    SMEncryptor e = Make({0x0001, 0xA187, 0x0001, 0x3112, 0x0001, 0x028E, 0x3212});
    const Bytes mac = OracleRetailMac(kMacKey, Pad2(Hex("0CA40000")));
    EXPECT_EQ(ToHex(Concat(Concat(Hex("0CA400000A8E08"), mac), Hex("00"))),
              ToHex(Encrypt(e, Hex("00A40000"))));
  }
}

TEST(SecureMessaging, ResponsesUnwrapAndReport) {
  SMEncryptor e = Make(kWithStatus);
  EXPECT_EQ("11223344559000", ToHex(Decrypt(e, CardAnswer(Hex("1122334455")))));
  EXPECT_EQ(0x01 | 0x04 | 0x10 | 0x20, e.QueryFlag());
  EXPECT_EQ("6282", ToHex(Decrypt(e, CardAnswer({}, 0x6282))));
  // A bare error status removes the encryptor; a bare 9000 lacks the objects.
  bool kept = true;
  EXPECT_EQ("6988", ToHex(Decrypt(e, Hex("6988"), &kept)));
  EXPECT_FALSE(kept);
  EXPECT_EQ(5u, CodeOf([&] { Decrypt(e, Hex("9000")); }));
}

TEST(SecureMessaging, ResponseFaultsGiveTheirCodes) {
  const Bytes good = CardAnswer(Hex("1122334455"));
  const std::size_t n = good.size();  // 87 09 01 c(8) 99 02 90 00 8E 08 m(8) 90 00
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // DO87 whose decryption has bad padding, with a correct MAC over it: still the MAC error when
  // the MAC is wrong, the padding error only once the MAC holds.
  const Bytes badPlain =
      EvpCrypt("DES-EDE-CBC", true, kEncKey, Bytes(8, 0), Hex("1122334455667700"));
  const Bytes badPadding = Signed(Concat(Concat(Hex("870901"), badPlain), Hex("99029000")));
  Bytes badPaddingBadMac = badPadding;
  badPaddingBadMac[badPaddingBadMac.size() - 3] ^= 1;
  const Bytes crypt = OracleTdesCbc(kEncKey, Hex("1122334455"));
  const struct {
    const char* name;
    Bytes response;
    std::uint32_t code;
  } cases[] = {
      {"MAC byte changed", with(n - 3, good[n - 3] ^ 1), 7},
      {"cryptogram changed", with(5, good[5] ^ 0x40), 7},
      {"bad padding under a good MAC", badPadding, 9},
      {"bad padding under a bad MAC", badPaddingBadMac, 7},
      {"status object disagrees with SW", with(n - 1, 0x01), 5},
      {"DO8E missing", Concat(Part(good, 0, 15), Hex("9000")), 6},
      {"object no rule names", Concat(Hex("5A0111"), good), 5},
      {"indicator byte wrong", Signed(Concat(Concat(Hex("870902"), crypt), Hex("99029000"))), 9},
      {"empty DO87 value", Signed(Hex("870099029000")), 9},
      {"cryptogram not whole blocks",
       Signed(Concat(Concat(Hex("870801"), Part(crypt, 0, 7)), Hex("99029000"))), 9},
      {"length past the end", Concat(Hex("8720"), Hex("9000")), 5},
      {"MAC object of wrong length",
       Concat(Concat(Part(good, 0, 15), Hex("8E07")), Concat(Part(good, n - 10, 7), Hex("9000"))),
       7},
  };
  for (const auto& c : cases) {
    SMEncryptor e = Make(kWithStatus);
    EXPECT_EQ(c.code, CodeOf([&] { Decrypt(e, c.response); })) << c.name;
  }
}

TEST(SecureMessaging, DescriptorListFaults) {
  const Bytes data = Hex("0102030405");
  const struct {
    const char* name;
    List list;
    std::uint32_t code;
  } cases[] = {
      {"empty list", {}, 0},
      {"rule cut off", {0x0001, 0x2187, 0x3112}, 0},
      {"kind 0 with flags", {0x0000, 0x4400}, 0},
      {"MAC length word 0", {0x0001, 0x128E, 0x3212, 0x0000}, 0},
      {"MAC length word above the MAC", {0x0001, 0x128E, 0x3212, 0x0009}, 0},
      {"MACed object with no MAC", {0x0000, 0x0181, 0x0000}, 0},
      {"negative length beyond the data", {0x0000, 0x5181, 0x0000, 0xFFF0}, 3},
      {"length word above the data", {0x0000, 0x5181, 0x0000, 0x0006}, 3},
      {"no padding and a partial block", {0x0000, 0x4181, 0xB112}, 1},
      {"unknown cipher", {0x0000, 0x4181, 0x3114}, 10},
      {"encryption key too short", {0x0000, 0x4181, 0x3123}, 11},
      {"CMAC with DES", {0x0001, 0x028E, 0x3312}, 12},
      {"IV shorter than a block", {0x0000, 0x4181, 0x1112}, 13},
      {"mode 4 key longer than k1", {0x0001, 0x028E, 0x3413}, 11},
      {"shared counter, CMAC next to DES", {0x0080, 0x2187, 0x3112, 0x0001, 0x028E, 0x3321}, 14},
  };
  for (const auto& c : cases) {
    SMEncryptor e(c.list, kMacKey, Bytes(16, 0), kEncKey, {});
    EXPECT_EQ(c.code, CodeOf([&] { Encrypt(e, Concat(Hex("00B0000105"), data)); })) << c.name;
  }
}

TEST(SecureMessaging, PlainObjectsAndNegativeLengthWords) {
  // No MAC: every rule not MACed. -2 on the first rule leaves the last two bytes to the second.
  SMEncryptor e = Make({0x0000, 0x5181, 0x0000, 0xFFFE, 0x4182, 0x0000});
  EXPECT_EQ(
      "08b0000109810301020382020405"
      "00",
      ToHex(Encrypt(e, Hex("00B00001050102030405"))));
}

TEST(SecureMessaging, CountersAndChainedMacsLiveInTheKeys) {
  {  // G 0x10 with IV handling 1: the second MAC starts from the first one
    const List list = {0x0010, 0x0181, 0x0000, 0x028E, 0x1212};
    SMEncryptor e = Make(list, Bytes(8, 0));
    const Bytes first = Encrypt(e, Hex("00B0000101AA"));
    const Bytes mac1 = Part(first, first.size() - 9, 8);
    EXPECT_EQ(ToHex(mac1), ToHex(Part(Bytes(e.key(1).begin(), e.key(1).end()), 0, 8)));
    const Bytes second = Encrypt(e, Hex("00B0000101BB"));
    EXPECT_EQ(ToHex(OracleRetailMac(kMacKey, Pad2(Hex("8101BB")), mac1)),
              ToHex(Part(second, second.size() - 9, 8)));
  }
  {  // G 0x20: k2 counts messages and starts each MAC
    const List list = {0x0020, 0x0181, 0x0000, 0x028E, 0x1212};
    SMEncryptor e = Make(list, Hex("00000000000000FF"));
    const Bytes sent = Encrypt(e, Hex("00B0000101AA"));
    EXPECT_EQ("0000000000000100", ToHex(Bytes(e.key(1).begin(), e.key(1).end())));
    EXPECT_EQ(ToHex(OracleRetailMac(kMacKey, Pad2(Hex("8101AA")), Hex("0000000000000100"))),
              ToHex(Part(sent, sent.size() - 9, 8)));
  }
  {  // a counter key shorter than a block is refused before anything is written
    SMEncryptor e = Make({0x0020, 0x4181, 0x0000, 0x028E, 0x3212}, Hex("0000FF"));
    EXPECT_EQ(13u, CodeOf([&] { Encrypt(e, Hex("00B0000101AA")); }));
    EXPECT_EQ("0000ff", ToHex(Bytes(e.key(1).begin(), e.key(1).end())));
    SMEncryptor chained = Make({0x0010, 0x4181, 0x0000, 0x028E, 0x3212}, Hex("0000FF"));
    EXPECT_EQ(13u, CodeOf([&] { Encrypt(chained, Hex("00B0000101AA")); }));
  }
}

TEST(SecureMessaging, SizingAndLePrime) {
  // Response sizing counts in 32 bits and never raises.
  EXPECT_GT(SecureMessaging::WrappedSize(kWorked, SecureMessaging::kResponse, 65535,
                                         SecureMessaging::kNoLe, true),
            65535u);
  const List shortRule = {0x0000, 0x5181, 0x0000, 0x0010};
  EXPECT_EQ(3u, CodeOf([&] {
              SecureMessaging::WrappedSize(shortRule, SecureMessaging::kResponse, 4, 0);
            }));
  EXPECT_NO_THROW(Make(shortRule).ResponseOverhead(4));
  EXPECT_EQ(0u, SecureMessaging::WrappedSize(List{0x0001}, SecureMessaging::kCommand, 9, 0));

  // Le with overhead goes extended; an Le that would pass 0xFFFF is sent as 00 00.
  SMEncryptor e = Make(kWorked);
  const Bytes sent = Encrypt(e, Hex("00B00000F0"));
  EXPECT_EQ("0cb000000000158709", ToHex(Part(sent, 0, 9)));
  EXPECT_EQ("0106", ToHex(Part(sent, sent.size() - 2, 2)));  // 240 + 22
  const Bytes big = Encrypt(e, Hex("00B0000000FFF0"));
  EXPECT_EQ("0000", ToHex(Part(big, big.size() - 2, 2)));
}

TEST(SecureMessaging, BodyLargerThanTheBufferIsRefused) {
  SMEncryptor e = Make(kWorked);
  Bytes command = Hex("00D60000002700");
  command.resize(7 + 0x2700, 0x5A);  // 9984 data bytes: the body would not fit 10000
  EXPECT_EQ(2u, CodeOf([&] { Encrypt(e, command); }));
}

}  // namespace
}  // namespace kx::test
