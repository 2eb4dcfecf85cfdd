/*
 * Checks the Rijndael class against FIPS-197, SP 800-38A, CAVP and Wycheproof vectors and against
 * OpenSSL. It covers ECB, CBC, CFB and OFB, CBC ciphertext stealing, the CBC-MAC context and split
 * CFB streams. The parameterized tests run once on the AES instructions and once on the portable
 * core, chosen through the static UseHardware switch. Further tests compare the two cores
 * directly, including their key expansions. The remaining tests check that bad key sizes, missing
 * keys and too-short stealing input throw FatalError.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "CryptoTestUtil.h"
#include "base/Exceptions.h"
#include "crypto/AesCore.h"
#include "crypto/Rijndael.h"
#include "support/OpenSslOracle.h"
#include "support/WycheproofJson.h"

namespace kx {
namespace {

using test::Bytes;
using test::Hex;
using test::ToHex;

// Every vector test runs twice: on the AES instructions (when the CPU has them) and on the
// portable core.
class RijndaelTest : public ::testing::TestWithParam<bool> {
 protected:
  // UseHardware is static and returns the previous choice. TearDown restores it so later tests see
  // the core they had.
  void SetUp() override {
    if (GetParam() && !Rijndael::HardwareAvailable()) GTEST_SKIP() << "no AES instructions";
    previous_ = Rijndael::UseHardware(GetParam());
  }
  void TearDown() override { Rijndael::UseHardware(previous_); }
  bool previous_ = false;
};

INSTANTIATE_TEST_SUITE_P(Cores, RijndaelTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "AesNi" : "Portable"; });

// Takes the key length in bytes, not words, and turns an empty IV into null for ECB. data is taken
// by value, processed in place and returned.
Bytes AesRun(std::int32_t mode, bool encrypt, const Bytes& key, const Bytes& iv, Bytes data) {
  Rijndael aes;
  aes.SetMode(mode);
  const int length = static_cast<int>(key.size());
  if (encrypt) {
    aes.EncryptBuffer(key.data(), length, iv.empty() ? nullptr : iv.data(), data.data(),
                      data.size());
  } else {
    aes.DecryptBuffer(key.data(), length, iv.empty() ? nullptr : iv.data(), data.data(),
                      data.size());
  }
  return data;
}

// The key is the bytes 0 through 4·nk−1, and each block is encrypted, then decrypted back.
TEST_P(RijndaelTest, Fips197AppendixC) {
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  const struct {
    int nk;
    const char* cipher;
  } cases[] = {{4, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {6, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {8, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const auto& c : cases) {
    Bytes key(4 * c.nk);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    Rijndael aes;
    aes.SetKey(key.data(), c.nk);
    Bytes block = plain;
    aes.EncryptBlock(block.data());
    EXPECT_EQ(ToHex(block), c.cipher);
    aes.DecryptBlock(block.data());
    EXPECT_EQ(block, plain);
  }
}

// Four-block examples are checked in both directions under one key and IV.
TEST_P(RijndaelTest, Sp800_38aModes) {
  const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain =
      Hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  const struct {
    std::int32_t mode;
    const char* cipher;
  } cases[] = {
      {Rijndael::kEcb,
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
      {Rijndael::kCbc,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {Rijndael::kCfb,
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
       "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {Rijndael::kOfb,
       "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
       "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(AesRun(c.mode, true, key, iv, plain)), c.cipher) << c.mode;
    EXPECT_EQ(AesRun(c.mode, false, key, iv, Hex(c.cipher)), plain) << c.mode;
  }
}

TEST_P(RijndaelTest, CavpMultiBlock) {
  const struct {
    const char* file;
    std::int32_t mode;
  } files[] = {{"ECBMMT128.rsp", Rijndael::kEcb},    {"ECBMMT192.rsp", Rijndael::kEcb},
               {"ECBMMT256.rsp", Rijndael::kEcb},    {"CBCMMT128.rsp", Rijndael::kCbc},
               {"CBCMMT192.rsp", Rijndael::kCbc},    {"CBCMMT256.rsp", Rijndael::kCbc},
               {"CFB128MMT128.rsp", Rijndael::kCfb}, {"OFBMMT128.rsp", Rijndael::kOfb}};
  int count = 0;
  for (const auto& f : files) {
    for (const auto& r : test::ReadCavp(f.file)) {
      const bool encrypt = r.section == "ENCRYPT";
      // ECB records have no IV field, so AesRun receives null.
      const Bytes iv = r.fields.count("IV") ? r.Bytes("IV") : Bytes{};
      const Bytes out = AesRun(f.mode, encrypt, r.Bytes("KEY"), iv,
                               r.Bytes(encrypt ? "PLAINTEXT" : "CIPHERTEXT"));
      EXPECT_EQ(ToHex(out), ToHex(r.Bytes(encrypt ? "CIPHERTEXT" : "PLAINTEXT")))
          << f.file << " COUNT " << r.fields.at("COUNT") << " " << r.section;
      ++count;
    }
  }
  // Eight files with 20 records each, both sections counted together.
  EXPECT_EQ(count, 8 * 20);
}

// The valid Wycheproof CBC vectors (PKCS#5 padding applied here, since this system pads with
// method 2); the invalid ones only test PKCS#5 padding checks, which this system has none of.
TEST_P(RijndaelTest, WycheproofCbc) {
  const auto doc = test::JsonValue::ParseFile(test::CryptoDataPath("aes_cbc_pkcs5_test.json"));
  int count = 0;
  for (const auto& group : doc["testGroups"].array()) {
    for (const auto& t : group["tests"].array()) {
      if (t["result"].string() != "valid") continue;
      const Bytes key = Hex(t["key"].string()), iv = Hex(t["iv"].string());
      Bytes msg = Hex(t["msg"].string());
      // PKCS#5 always adds 1 to 16 bytes. A 5-byte message gets 11 bytes of 0x0b, and a 16-byte
      // message gets a whole block of 0x10.
      const std::size_t pad = 16 - msg.size() % 16;
      msg.insert(msg.end(), pad, static_cast<std::uint8_t>(pad));
      EXPECT_EQ(ToHex(AesRun(Rijndael::kCbc, true, key, iv, msg)), t["ct"].string())
          << "tcId " << t["tcId"].number();
      // Decryption must return the padded message, since no padding is stripped here.
      EXPECT_EQ(AesRun(Rijndael::kCbc, false, key, iv, Hex(t["ct"].string())), msg);
      ++count;
    }
  }
  EXPECT_GT(count, 50);
}

TEST(RijndaelCoresTest, HardwareAndPortableAgree) {
  if (!Rijndael::HardwareAvailable()) GTEST_SKIP() << "no AES instructions";
  for (int nk : {4, 6, 8}) {
    for (std::int32_t mode = 0; mode < 4; ++mode) {
      // Block counts just below, at and above multiples of 8, plus one long run.
      for (std::size_t blocks : {1u, 7u, 8u, 9u, 17u, 64u}) {
        const Bytes key = test::RandomBytes(4 * nk), iv = test::RandomBytes(16);
        const Bytes plain = test::RandomBytes(16 * blocks);
        Rijndael::UseHardware(true);
        const Bytes fast = AesRun(mode, true, key, iv, plain);
        const Bytes fastBack = AesRun(mode, false, key, iv, fast);
        Rijndael::UseHardware(false);
        const Bytes slow = AesRun(mode, true, key, iv, plain);
        // The portable core decrypts the hardware ciphertext. Since fast equals slow is asserted,
        // this also checks decryption across cores.
        const Bytes slowBack = AesRun(mode, false, key, iv, fast);
        Rijndael::UseHardware(true);
        ASSERT_EQ(fast, slow) << nk << " " << mode << " " << blocks;
        ASSERT_EQ(fastBack, plain);
        ASSERT_EQ(slowBack, plain);
      }
    }
  }
}

// The key expansions on the AES unit and in portable code give the same encryption and
// decryption round keys, byte for byte, for every key size and keys with every byte value.
TEST(RijndaelCoresTest, KeyExpansionsAgree) {
  if (!Rijndael::HardwareAvailable()) GTEST_SKIP() << "no AES instructions";
  for (int nk : {4, 6, 8}) {
    // nk + 7 round keys of 16 bytes each: 176 bytes for nk = 4 and 240 for nk = 8, the array size.
    const int bytes = 16 * (nk + 7);
    for (int trial = 0; trial < 64; ++trial) {
      Bytes key = test::RandomBytes(4 * nk);
      // The first two trials use keys of one repeated byte value, and the rest are random.
      if (trial < 2) std::fill(key.begin(), key.end(), trial == 0 ? 0x00 : 0xFF);
      std::uint8_t fastEnc[240] = {}, fastDec[240] = {}, slowEnc[240] = {}, slowDec[240] = {};
      aes::ni::ExpandKey(key.data(), nk, fastEnc, fastDec);
      aes::ExpandKey(key.data(), nk, slowEnc, slowDec);
      ASSERT_EQ(Bytes(fastEnc, fastEnc + bytes), Bytes(slowEnc, slowEnc + bytes)) << nk;
      ASSERT_EQ(Bytes(fastDec, fastDec + bytes), Bytes(slowDec, slowDec + bytes)) << nk;
    }
  }
}

TEST(RijndaelOpenSslTest, MatchesOpenSslInEveryMode) {
  const char* modes[4] = {"ECB", "CBC", "CFB", "OFB"};
  for (int bits : {128, 192, 256}) {
    for (std::int32_t mode = 0; mode < 4; ++mode) {
      const std::string name = "AES-" + std::to_string(bits) + "-" + modes[mode];
      const Bytes key = test::RandomBytes(bits / 8), iv = test::RandomBytes(16);
      const Bytes plain = test::RandomBytes(16 * 13);
      // Mode 0 is ECB, which gets no IV on the OpenSSL side.
      const Bytes expected = test::EvpCrypt(name, true, key, mode == 0 ? Bytes{} : iv, plain);
      EXPECT_EQ(AesRun(mode, true, key, iv, plain), expected) << name;
      EXPECT_EQ(AesRun(mode, false, key, iv, expected), plain) << name;
    }
  }
}

TEST(RijndaelOpenSslTest, CiphertextStealingIsCs1) {
  const Bytes key = test::RandomBytes(16), iv = test::RandomBytes(16);
  for (std::size_t length : {16u, 17u, 31u, 32u, 47u, 100u}) {
    const Bytes plain = test::RandomBytes(length);
    Bytes data = plain, chainE = iv, chainD = iv;
    Rijndael aes;
    aes.EncryptCts(key.data(), 16, chainE.data(), data.data(), data.size());
    // OpenSSL's CBC-CTS in its default CS1 variant.
    EXPECT_EQ(data, test::EvpCrypt("AES-128-CBC-CTS", true, key, iv, plain)) << length;
    // After encryption the chain holds the last 16 ciphertext bytes.
    EXPECT_EQ(Bytes(data.end() - 16, data.end()), chainE);
    // A null key of length 0 reuses the key that EncryptCts set on this object.
    aes.DecryptCts(nullptr, 0, chainD.data(), data.data(), data.size());
    EXPECT_EQ(data, plain) << length;
    EXPECT_EQ(chainD, chainE);
  }
  // Stealing needs at least one whole block, so 15 bytes or 1 byte must throw.
  std::uint8_t small[15] = {}, chain[16] = {};
  Rijndael aes;
  EXPECT_THROW(aes.EncryptCts(key.data(), 16, chain, small, 15), FatalError);
  EXPECT_THROW(aes.DecryptCts(key.data(), 16, chain, small, 1), FatalError);
}

TEST(RijndaelRulesTest, WrongKeySizeOrNoKeyIsAnInternalError) {
  Rijndael aes;
  std::uint8_t block[16] = {7};
  const Bytes key = test::RandomBytes(32);
  EXPECT_THROW(aes.EncryptBlock(block), FatalError);
  EXPECT_THROW(aes.DecryptInMode(block), FatalError);
  for (int nk : {0, 2, 5, 7, 9}) EXPECT_THROW(aes.SetKey(key.data(), nk), FatalError) << nk;
  for (int length : {8, 20, 31, 33}) {
    EXPECT_THROW(aes.EncryptBuffer(key.data(), length, nullptr, block, 16), FatalError);
  }
  // The block stays unchanged after every throw, so no call wrote into it before failing.
  EXPECT_EQ(block[0], 7);
}

TEST(RijndaelRulesTest, CfbStreamMaySplitAnywhere) {
  const Bytes key = test::RandomBytes(32), iv = test::RandomBytes(16);
  const Bytes plain = test::RandomBytes(77);
  const Bytes cipher = test::EvpCrypt("AES-256-CFB", true, key, iv, plain);
  Rijndael aes;
  aes.SetKey(key.data(), 8);
  aes.SetChain(iv.data());
  Bytes data = cipher;
  std::size_t pos = 0;
  // The pieces add up to 77 (0+3+13+16+1+30+14), mixing empty, partial and whole-block calls
  // across block boundaries.
  for (std::size_t piece : {0u, 3u, 13u, 16u, 1u, 30u, 14u}) {
    aes.CfbDecryptStream(data.data() + pos, piece);
    pos += piece;
  }
  ASSERT_EQ(pos, data.size());
  EXPECT_EQ(data, plain);
}

TEST(RijndaelRulesTest, MacContextMatchesCbc) {
  const Bytes key = test::RandomBytes(24), iv = test::RandomBytes(16);
  const Bytes data = test::RandomBytes(45);
  Bytes padded = data;
  // 45 bytes plus 0x80 and zeros make 48. The MAC must equal the last CBC block of that padded
  // message.
  padded.push_back(0x80);
  padded.resize(48, 0);
  const Bytes cbc = test::EvpCrypt("AES-192-CBC", true, key, iv, padded);
  std::uint8_t mac[16];
  Rijndael aes;
  aes.MacStart(key.data(), 24, iv.data(), false);
  aes.MacUpdate(data.data(), 20);
  aes.MacUpdate(data.data() + 20, 25);
  aes.MacFinish(true, nullptr, mac);
  EXPECT_EQ(Bytes(mac, mac + 16), Bytes(cbc.end() - 16, cbc.end()));
}

}  // namespace
}  // namespace kx
