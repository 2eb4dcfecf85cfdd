/*
 * Checks the DES class against NIST CAVP triple-DES vectors and OpenSSL's EVP ciphers. The tests
 * cover every mode and key length, the padded CBC calls and their length results, ciphertext
 * stealing, and the MAC variants: zero-IV padded CBC-MAC, ISO 9797-1 algorithm 3 and the streaming
 * MacStart/MacUpdate/MacPad/MacFinish sequence. Keys are 8, 16 or 24 bytes and are passed with
 * each buffer call; DecryptBuffer with a null key and length 0 is expected to reuse the key of the
 * preceding EncryptBuffer. Misuse, such as a bad key length, a missing key, an unknown mode or too
 * small a buffer, has to throw FatalError.
 */
#include <gtest/gtest.h>

#include <set>

#include "CryptoTestUtil.h"
#include "support/OpenSslOracle.h"
#include "crypto/Des.h"
#include "protocol/Exceptions.h"

namespace kx {
namespace {

using test::Bytes;
using test::Hex;
using test::ToHex;

// KEY1..KEY3 of a CAVP record as this class takes them: 8 bytes when all three are equal,
// 16 when K3 = K1, else 24.
Bytes CavpKey(const test::CavpRecord& r) {
  // Example: KEY1 = KEY2 = KEY3 gives 8 bytes; KEY1, KEY2, KEY1 gives 16; three distinct keys give
  // 24. KEY1 = KEY2 with a different KEY3 also gives 24.
  Bytes k1 = r.Bytes("KEY1"), k2 = r.Bytes("KEY2"), k3 = r.Bytes("KEY3");
  Bytes key = k1;
  if (k1 == k2 && k2 == k3) return key;
  key.insert(key.end(), k2.begin(), k2.end());
  if (k3 != k1) key.insert(key.end(), k3.begin(), k3.end());
  return key;
}

TEST(DesTest, CavpTripleDesMultiBlock) {
  const struct {
    const char* file;
    std::int32_t mode;
  } files[] = {{"TECBMMT1.rsp", DES::kEcb}, {"TECBMMT2.rsp", DES::kEcb},
               {"TECBMMT3.rsp", DES::kEcb}, {"TCBCMMT1.rsp", DES::kCbc},
               {"TCBCMMT2.rsp", DES::kCbc}, {"TCBCMMT3.rsp", DES::kCbc}};
  std::set<std::size_t> keySizes;
  for (const auto& f : files) {
    for (const auto& r : test::ReadCavp(f.file)) {
      const Bytes key = CavpKey(r);
      keySizes.insert(key.size());
      // The ECB files have no IV, so a zero IV is passed and ignored there. Any section other than
      // ENCRYPT is treated as decryption.
      const Bytes iv = r.fields.count("IV") ? r.Bytes("IV") : Bytes(8, 0);
      const bool encrypt = r.section == "ENCRYPT";
      Bytes data = r.Bytes(encrypt ? "PLAINTEXT" : "CIPHERTEXT");
      DES des;
      des.SetMode(f.mode);
      if (encrypt) {
        des.EncryptBuffer(key.data(), static_cast<int>(key.size()), iv.data(), data.data(),
                          data.size());
      } else {
        des.DecryptBuffer(key.data(), static_cast<int>(key.size()), iv.data(), data.data(),
                          data.size());
      }
      EXPECT_EQ(ToHex(data), ToHex(r.Bytes(encrypt ? "CIPHERTEXT" : "PLAINTEXT")))
          << f.file << " COUNT " << r.fields.at("COUNT") << " " << r.section;
    }
  }
  // Requires the files to cover all three key lengths, so that no key layout goes untested.
  EXPECT_EQ(keySizes, (std::set<std::size_t>{8, 16, 24}));
}

// Every mode and key size against OpenSSL on random data, encrypting and decrypting.
TEST(DesTest, MatchesOpenSslInEveryMode) {
  // Indexed [key length][mode]. The column index is used directly as the DES mode value, so the
  // column order has to match that numbering.
  const char* names[3][4] = {{"DES-ECB", "DES-CBC", "DES-CFB", "DES-OFB"},
                             {"DES-EDE-ECB", "DES-EDE-CBC", "DES-EDE-CFB", "DES-EDE-OFB"},
                             {"DES-EDE3-ECB", "DES-EDE3-CBC", "DES-EDE3-CFB", "DES-EDE3-OFB"}};
  for (int k = 0; k < 3; ++k) {
    for (std::int32_t mode = 0; mode < 4; ++mode) {
      for (std::size_t blocks : {1u, 2u, 7u, 33u}) {
        const Bytes key = test::RandomBytes(8 * (k + 1)), iv = test::RandomBytes(8);
        const Bytes plain = test::RandomBytes(8 * blocks);
        const Bytes expected =
            test::EvpCrypt(names[k][mode], true, key, mode == DES::kEcb ? Bytes{} : iv, plain);
        DES des;
        des.SetMode(mode);
        Bytes data = plain;
        des.EncryptBuffer(key.data(), static_cast<int>(key.size()), iv.data(), data.data(),
                          data.size());
        ASSERT_EQ(ToHex(data), ToHex(expected)) << names[k][mode] << " blocks " << blocks;
        // Null key and length 0: decrypts with the key from the EncryptBuffer call just before it.
        des.DecryptBuffer(nullptr, 0, iv.data(), data.data(), data.size());
        ASSERT_EQ(ToHex(data), ToHex(plain)) << names[k][mode] << " blocks " << blocks;
      }
    }
  }
}

TEST(DesTest, TwoKeyEqualsThreeKeyWithK3EqualK1) {
  const Bytes key16 = test::RandomBytes(16);
  Bytes key24 = key16;
  // key24 = K1 || K2 || K1. Both calls pass a null IV, so only the key layout differs.
  key24.insert(key24.end(), key16.begin(), key16.begin() + 8);
  Bytes a = test::RandomBytes(64), b = a;
  DES des2, des3;
  des2.SetMode(DES::kCbc);
  des3.SetMode(DES::kCbc);
  des2.EncryptBuffer(key16.data(), 16, nullptr, a.data(), a.size());
  des3.EncryptBuffer(key24.data(), 24, nullptr, b.data(), b.size());
  EXPECT_EQ(a, b);
}

TEST(DesTest, WrongKeyLengthOrNoKeyIsAnInternalError) {
  DES des;
  std::uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // No key has been set yet, so both block encryption and MAC updates must throw.
  EXPECT_THROW(des.EncryptBlock(block), FatalError);
  EXPECT_THROW(des.MacUpdate(block, 8), FatalError);
  const Bytes key = test::RandomBytes(32);
  for (int length : {0, 7, 9, 15, 17, 23, 25, 32}) {
    EXPECT_THROW(des.SetKey(key.data(), length), FatalError) << length;
    EXPECT_THROW(des.EncryptBuffer(key.data(), length, nullptr, block, 8), FatalError) << length;
  }
  // The failed calls must leave the data untouched.
  EXPECT_EQ(ToHex(block, 8), "0102030405060708");  // never passed through "encrypted"
  // Modes run from 0 to 3, so 4 is rejected.
  EXPECT_THROW(des.SetMode(4), FatalError);
}

TEST(DesTest, PaddedCbc) {
  const Bytes key = test::RandomBytes(16), iv = test::RandomBytes(8);
  DES des;
  // 8 bytes become 16: a whole padding block; the result is plain CBC of data || 80 00..00.
  Bytes data = test::RandomBytes(8);
  Bytes expected = data;
  expected.push_back(0x80);
  expected.resize(16, 0);
  expected = test::EvpCrypt("DES-EDE-CBC", true, key, iv, expected);
  Bytes buffer = data;
  buffer.resize(16);
  // Arguments after the data are the data length, the buffer capacity and the pad flag; the result
  // is the output length. 8 bytes plus a full padding block give 16.
  ASSERT_EQ(des.EncryptPadded(key.data(), 16, iv.data(), buffer.data(), 8, 16, true), 16);
  EXPECT_EQ(buffer, expected);
  EXPECT_EQ(des.DecryptPadded(key.data(), 16, iv.data(), buffer.data(), 16, true), 8);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), data);

  // Lengths and flags.
  std::uint8_t room[24] = {};
  // Traced: padding 0 bytes returns 0; 5 bytes unpadded is not a block multiple and returns -1; 16
  // bytes unpadded returns 16. Decrypting 0 bytes with the pad flag finds no 0x80 and returns -1,
  // without the flag it returns 0, and 12 bytes returns -1.
  EXPECT_EQ(des.EncryptPadded(key.data(), 16, iv.data(), room, 0, 24, true), 0);
  EXPECT_EQ(des.EncryptPadded(key.data(), 16, iv.data(), room, 5, 24, false), -1);
  EXPECT_EQ(des.EncryptPadded(key.data(), 16, iv.data(), room, 16, 24, false), 16);
  EXPECT_EQ(des.DecryptPadded(key.data(), 16, iv.data(), room, 0, true), -1);
  EXPECT_EQ(des.DecryptPadded(key.data(), 16, iv.data(), room, 0, false), 0);
  EXPECT_EQ(des.DecryptPadded(key.data(), 16, iv.data(), room, 12, false), -1);
  // Padding that would not fit the caller's buffer is refused, not written past it.
  EXPECT_THROW(des.EncryptPadded(key.data(), 16, iv.data(), room, 16, 20, true), FatalError);
}

TEST(DesTest, PaddingRemovalRules) {
  const struct {
    const char* plain;  // 16 bytes before encryption
    int length;         // DecryptPadded with pad flag
  } cases[] = {
      {"0011223344556677 8899aabbccdd8000", 14},
      {"0011223344556677 8899aabbccddee80", 15},
      {"0011223344556677 8000000000000000", 8},
      {"1122334455667780 0000000000000000", -1},  // 0x80 not within the last block
      {"0011223344556677 8899aabbccdd0000", -1},  // zeros, then no 0x80
      {"0011223344556677 0000000000000000", -1},  // only zeros in the last block
      {"0011223344556677 8899aabb80010000", -1},  // first non-zero byte is 01
  };
  const Bytes key = test::RandomBytes(8);
  for (const auto& c : cases) {
    // The text has a space between the two blocks, which Hex skips.
    Bytes data = Hex(c.plain);
    DES des;
    des.SetMode(DES::kCbc);
    // Encrypted without padding, so DecryptPadded sees these exact bytes. The pad removal skips
    // trailing zeros and needs a 0x80 within the last block, with nothing else in between.
    des.EncryptBuffer(key.data(), 8, nullptr, data.data(), data.size());
    EXPECT_EQ(des.DecryptPadded(key.data(), 8, nullptr, data.data(), 16, true), c.length)
        << c.plain;
  }
}

TEST(DesTest, CiphertextStealing) {
  const Bytes key = test::RandomBytes(24), iv = test::RandomBytes(8);
  for (std::size_t length : {8u, 16u, 19u, 23u, 40u}) {
    const Bytes plain = test::RandomBytes(length);
    Bytes data = plain, chainE = iv, chainD = iv;
    DES des;
    // chainE is updated in place and must end as the last 8 bytes of the output, so a following
    // call could continue the chain.
    des.EncryptCts(key.data(), 24, chainE.data(), data.data(), data.size());
    ASSERT_EQ(data.size(), length);
    EXPECT_EQ(Bytes(data.end() - 8, data.end()), chainE) << length;
    if (length % 8 == 0) {
      EXPECT_EQ(data, test::EvpCrypt("DES-EDE3-CBC", true, key, iv, plain)) << length;
    } else {
      // CS1: C1..C(k-1), the first r bytes of Ck, then E(Ck xor (P* || 0)).
      const std::size_t full = length / 8 * 8, r = length % 8;
      Bytes padded(plain.begin(), plain.begin() + full);
      padded.insert(padded.end(), plain.begin() + full, plain.end());
      padded.resize(full + 8, 0);
      const Bytes cbc = test::EvpCrypt("DES-EDE3-CBC", true, key, iv, padded);
      Bytes expected(cbc.begin(), cbc.begin() + full - 8 + r);
      expected.insert(expected.end(), cbc.end() - 8, cbc.end());
      EXPECT_EQ(data, expected) << length;
    }
    des.DecryptCts(key.data(), 24, chainD.data(), data.data(), data.size());
    EXPECT_EQ(data, plain) << length;
    // Decryption must leave the chain where encryption left it.
    EXPECT_EQ(chainD, chainE) << length;
  }
}

TEST(DesTest, CiphertextStealingRefusesLessThanOneBlock) {
  const Bytes key = test::RandomBytes(8);
  std::uint8_t guard[32] = {};
  std::uint8_t chain[8] = {};
  DES des;
  for (std::size_t length = 1; length < 8; ++length) {
    EXPECT_THROW(des.EncryptCts(key.data(), 8, chain, guard + 16, length), FatalError);
    EXPECT_THROW(des.DecryptCts(key.data(), 8, chain, guard + 16, length), FatalError);
  }
  // Inputs shorter than one block throw before anything is written, so the guard bytes around the
  // target stay zero.
  for (std::uint8_t b : guard) EXPECT_EQ(b, 0);
  // Length 0 returns without throwing.
  des.EncryptCts(key.data(), 8, chain, guard, 0);  // empty data: nothing to do
}

// ISO/IEC 9797-1 method 2 padding, CBC from zero, last block: the plain CBC-MAC.
Bytes ReferenceCbcMac(const std::string& cipher, const Bytes& key, const Bytes& iv, Bytes data,
                      bool pad) {
  // Method 2 always adds 0x80, even on a full block: 8 bytes become 16, and empty data becomes the
  // single block 80 00 .. 00.
  if (pad) {
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0);
  }
  const Bytes c = test::EvpCrypt(cipher, true, key, iv, data);
  return Bytes(c.end() - 8, c.end());
}

TEST(DesTest, ZeroIvMacMatchesCbcWithPadding) {
  const Bytes key = test::RandomBytes(16);
  for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 16u, 31u}) {
    const Bytes data = test::RandomBytes(length);
    std::uint8_t mac[8];
    DES des;
    // With a 16-byte key, Mac must equal padded two-key CBC from a zero IV.
    des.Mac(key.data(), 16, data.data(), data.size(), mac);
    EXPECT_EQ(Bytes(mac, mac + 8), ReferenceCbcMac("DES-EDE-CBC", key, Bytes(8, 0), data, true))
        << length;
  }
}

TEST(DesTest, RetailMacIsIso9797Algorithm3) {
  const Bytes key = test::RandomBytes(16), iv = test::RandomBytes(8);
  const Bytes k1(key.begin(), key.begin() + 8);
  for (std::size_t length : {0u, 5u, 8u, 20u, 24u}) {
    const Bytes data = test::RandomBytes(length);
    Bytes padded = data;
    padded.push_back(0x80);
    while (padded.size() % 8) padded.push_back(0);
    // Single DES CBC over all blocks but the last, triple DES on the last.
    Bytes chain = iv;
    // For lengths 0 and 5 the padded data is a single block, so the chain stays at the IV; for 8
    // bytes the head is the first 8 bytes.
    if (padded.size() > 8) {
      const Bytes head(padded.begin(), padded.end() - 8);
      const Bytes c = test::EvpCrypt("DES-CBC", true, k1, iv, head);
      chain.assign(c.end() - 8, c.end());
    }
    for (int i = 0; i < 8; ++i) chain[i] ^= padded[padded.size() - 8 + i];
    // The last block, XORed with the chain, is encrypted with the full two-key triple DES.
    const Bytes expected = test::EvpCrypt("DES-EDE-ECB", true, key, {}, chain);

    std::uint8_t mac[8];
    DES des;
    // The first flag selects this single-DES-then-triple-DES scheme, the second one encrypts the
    // IV first, and the third pads. A null second key adds no final encryption.
    des.MacAll(key.data(), 16, iv.data(), data.data(), data.size(), true, false, true, nullptr,
               mac);
    EXPECT_EQ(Bytes(mac, mac + 8), expected) << length;
  }
  // One block without padding: triple DES of block xor IV.
  Bytes block = test::RandomBytes(8);
  std::uint8_t mac[8];
  DES des;
  // No padding and one block: the chain is just the IV.
  des.MacAll(key.data(), 16, iv.data(), block.data(), 8, true, false, false, nullptr, mac);
  for (int i = 0; i < 8; ++i) block[i] ^= iv[i];
  EXPECT_EQ(Bytes(mac, mac + 8), test::EvpCrypt("DES-EDE-ECB", true, key, {}, block));
}

TEST(DesTest, MacContextRules) {
  const Bytes key = test::RandomBytes(24), iv = test::RandomBytes(8), key2 = test::RandomBytes(24);
  const Bytes data = test::RandomBytes(37);
  // Split updates give the one-shot result.
  std::uint8_t whole[8], split[8];
  DES a, b;
  a.MacAll(key.data(), 24, iv.data(), data.data(), data.size(), false, false, true, nullptr, whole);
  b.MacStart(key.data(), 24, iv.data(), false, false);
  // The updates cover all 37 bytes in pieces of 8, 0, 13 and 16, crossing block boundaries and
  // including an empty update.
  b.MacUpdate(data.data(), 8);
  b.MacUpdate(data.data() + 8, 0);
  b.MacUpdate(data.data() + 8, 13);
  b.MacUpdate(data.data() + 21, 16);
  // MacFinish takes the pad flag, an optional second key and the output.
  b.MacFinish(true, nullptr, split);
  EXPECT_EQ(ToHex(whole, 8), ToHex(split, 8));
  // The one-shot MAC with the first flag off is plain padded CBC-MAC under the 24-byte key.
  EXPECT_EQ(ToHex(whole, 8), ToHex(ReferenceCbcMac("DES-EDE3-CBC", key, iv, data, true)));

  // The encrypt-IV flag starts from E(IV); without padding a full last block is not padded.
  Bytes blockAligned(data.begin(), data.begin() + 32);
  std::uint8_t mac[8];
  a.MacAll(key.data(), 24, iv.data(), blockAligned.data(), 32, false, true, false, nullptr, mac);
  const Bytes encryptedIv = test::EvpCrypt("DES-EDE3-ECB", true, key, {}, iv);
  EXPECT_EQ(ToHex(mac, 8),
            ToHex(ReferenceCbcMac("DES-EDE3-CBC", key, encryptedIv, blockAligned, false)));

  // Empty data without padding: the encryption of the starting value.
  a.MacAll(key.data(), 24, iv.data(), nullptr, 0, false, false, false, nullptr, mac);
  // With no data and no padding, the MAC is a single ECB encryption of the IV.
  EXPECT_EQ(ToHex(mac, 8), ToHex(test::EvpCrypt("DES-EDE3-ECB", true, key, {}, iv)));

  // A second key encrypts the result once more.
  std::uint8_t twice[8];
  a.MacAll(key.data(), 24, iv.data(), data.data(), data.size(), false, false, true, key2.data(),
           twice);
  // The second key runs one more three-key ECB encryption over the unchanged MAC.
  EXPECT_EQ(ToHex(twice, 8),
            ToHex(test::EvpCrypt("DES-EDE3-ECB", true, key2, {}, Bytes(whole, whole + 8))));

  // MacPad on a full block starts a new one, so finishing after it adds a padding block.
  std::uint8_t padded[8];
  // Started with a null IV; the reference uses a zero IV and must match.
  b.MacStart(key.data(), 24, nullptr, false, false);
  b.MacUpdate(blockAligned.data(), 16);
  b.MacPad();
  // Finishing without the pad flag still includes the padding block MacPad began, so the result is
  // padded CBC over the 16 bytes, that is 24 bytes encrypted.
  b.MacFinish(false, nullptr, padded);
  EXPECT_EQ(ToHex(padded, 8),
            ToHex(ReferenceCbcMac("DES-EDE3-CBC", key, Bytes(8, 0),
                                  Bytes(blockAligned.begin(), blockAligned.begin() + 16), true)));
}

}  // namespace
}  // namespace kx
