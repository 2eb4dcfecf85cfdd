// The six digests against NIST CAVP and RFC 1321 vectors, against OpenSSL on random messages
// split at random into Update calls, and the context rules (null data, Copy, 64-bit counts).
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level contexts let a test preset a long count
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/HashCommon.h"
#include "crypto/Md5.h"
#include "crypto/Sha1.h"
#include "crypto/Sha256.h"
#include "crypto/Sha512.h"

namespace kx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two hex digits at a time, so a trailing odd digit is dropped and an empty string gives an
// empty vector; a pair that is not hex makes std::stoul throw.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One algorithm behind a uniform face: start, absorb, finish, and OpenSSL's digest as oracle.
struct Algorithm {
  const char* name;
  std::size_t digestSize;
  std::size_t blockSize;
  // Returns OpenSSL's EVP_MD for the same algorithm; Oracle hands it to EVP_Digest as the
  // reference result.
  const EVP_MD* (*oracle)();
  // Takes the message as (pointer, length) pieces, gives each piece to its own Update call in
  // order, and returns the digest; one piece is the one-shot case and an empty list hashes the
  // empty message.
  std::function<Bytes(const std::vector<std::pair<const std::uint8_t*, std::size_t>>&)> run;
};

// Binds one context type to its four functions and calls them in the one order they support: init,
// every update, final, then read the digest. `size` is how many bytes are copied out, so SHA-224
// and SHA-384 can share the larger context and take only 28 or 48 bytes.
template <typename Context>
Bytes RunParts(void (*init)(Context&), void (*update)(Context&, const void*, std::size_t),
               void (*final)(Context&), const std::uint8_t* (*digest)(const Context&),
               std::size_t size,
               const std::vector<std::pair<const std::uint8_t*, std::size_t>>& parts) {
  Context context;
  init(context);
  for (const auto& [data, length] : parts) update(context, data, length);
  final(context);
  return Bytes(digest(context), digest(context) + size);
}

const std::vector<Algorithm>& Algorithms() {
  // A function-local static, built on the first call, so Find and the loops below all refer to the
  // same entries.
  static const std::vector<Algorithm> all = {
      {"SHA1", 20, 64, EVP_sha1,
       [](const auto& p) {
         return RunParts<Sha1Context>(Sha1Init, Sha1Update, Sha1Final, Sha1Digest, 20, p);
       }},
      {"SHA224", 28, 64, EVP_sha224,
       [](const auto& p) {
         // SHA-224 differs from SHA-256 here only in its Init call; update, final and digest are
         // shared and only 28 bytes are kept.
         return RunParts<Sha256Context>(Sha224Init, Sha256Update, Sha256Final, Sha256Digest, 28, p);
       }},
      {"SHA256", 32, 64, EVP_sha256,
       [](const auto& p) {
         return RunParts<Sha256Context>(Sha256Init, Sha256Update, Sha256Final, Sha256Digest, 32, p);
       }},
      {"SHA384", 48, 128, EVP_sha384,
       [](const auto& p) {
         // SHA-384 likewise runs on the SHA-512 context with its own Init, keeping 48 of the 64
         // bytes.
         return RunParts<Sha512Context>(Sha384Init, Sha512Update, Sha512Final, Sha512Digest, 48, p);
       }},
      {"SHA512", 64, 128, EVP_sha512,
       [](const auto& p) {
         return RunParts<Sha512Context>(Sha512Init, Sha512Update, Sha512Final, Sha512Digest, 64, p);
       }},
      {"MD5", 16, 64, EVP_md5,
       [](const auto& p) {
         return RunParts<Md5Context>(Md5Init, Md5Update, Md5Final, Md5Digest, 16, p);
       }},
  };
  return all;
}

const Algorithm& Find(const std::string& name) {
  for (const auto& a : Algorithms()) {
    if (name == a.name) return a;
  }
  // Gtest catches the exception and fails the test, so a misspelt name cannot pass silently.
  throw std::runtime_error("no algorithm " + name);
}

Bytes Digest(const Algorithm& a, const Bytes& message) {
  return a.run({{message.data(), message.size()}});
}

Bytes Oracle(const Algorithm& a, const Bytes& message) {
  // Sized for the longest digest any EVP algorithm writes, then cut to the length EVP_Digest
  // reports. EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
  // value.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(1,
            EVP_Digest(message.data(), message.size(), out.data(), &length, a.oracle(), nullptr));
  out.resize(length);
  return out;
}

std::string DataFile(const std::string& name) {
  return std::string(KX_SOURCE_DIR) + "/tests/data/crypto/hashes/" + name;
}

// The SHA tests run twice where the processor has the SHA instructions (SHA-1, SHA-256) or
// AVX2 with BMI2 (SHA-384, SHA-512): once on them and once on the portable code, which must
// give identical digests.
class HashModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The accelerated run is skipped only when neither path exists; with the parameter false both
    // switches are turned off, so the portable code runs.
    if (GetParam() && !hash::ShaExtensionsAvailable() && !hash::Sha512VectorAvailable())
      GTEST_SKIP() << "no SHA instructions and no AVX2";
    hash::UseShaExtensions(GetParam());
    hash::UseSha512Vector(GetParam());
  }
  void TearDown() override {
    // Both switches are turned back on after each run, so later tests that never set them do not
    // inherit the portable setting.
    hash::UseShaExtensions(true);
    hash::UseSha512Vector(true);
  }
};

// The vector SHA-512 block functions against the portable one from the same chaining values,
// for block counts that pair up and that leave one block over.
TEST(Sha512Paths, VectorBlocksMatchPortable) {
  // The AVX-512 entry below is also gated on its own availability flag, so a processor with AVX2
  // alone tests just that path.
  if (!hash::Sha512VectorAvailable()) GTEST_SKIP() << "no AVX2 with BMI2";
  struct Path {
    const char* name;
    hash::BlockFunction64 blocks;
    bool available;
  } const paths[] = {{"AVX2", hash::Sha512BlocksAvx2, true},
                     {"AVX-512", hash::Sha512BlocksAvx512, hash::Sha512Avx512Available()}};
  std::mt19937_64 random(7);
  for (const Path& path : paths) {
    if (!path.available) continue;
    for (std::size_t blocks = 1; blocks <= 6; ++blocks) {
      Bytes data(128 * blocks);
      for (auto& b : data) b = static_cast<std::uint8_t>(random());
      std::uint64_t portable[8], vector[8];
      // Both copies start from the same random chaining values rather than the SHA-512 initial
      // ones, so only the block function itself is compared.
      for (int i = 0; i < 8; ++i) portable[i] = vector[i] = random();
      hash::Sha512BlocksPortable(portable, data.data(), blocks);
      path.blocks(vector, data.data(), blocks);
      for (int i = 0; i < 8; ++i)
        ASSERT_EQ(portable[i], vector[i]) << path.name << ", " << blocks << " blocks, word " << i;
    }
  }
}

// Names the instances by parameter: true gives "ShaNi", false gives "Portable".
INSTANTIATE_TEST_SUITE_P(Paths, HashModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ShaNi" : "Portable"; });

// "Len = n / Msg = hex / MD = hex" records: CAVP ShortMsg and LongMsg files and RFC 1321.
void CheckMessageFile(const Algorithm& a, const std::string& file) {
  std::ifstream in(DataFile(file));
  // ASSERT here returns from this void helper; the caller goes on with the next file.
  ASSERT_TRUE(in) << file;
  std::string line, msg;
  std::size_t bits = 0;
  int checked = 0;
  while (std::getline(in, line)) {
    // Drops a carriage return, so files with CRLF endings parse the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // rfind with position 0 only matches at the start, so this is a starts-with test.
    if (line.rfind("Len = ", 0) == 0) bits = std::stoul(line.substr(6));
    if (line.rfind("Msg = ", 0) == 0) msg = line.substr(6);
    if (line.rfind("MD = ", 0) == 0) {
      Bytes message = FromHex(msg);
      // Len counts bits; cutting to Len / 8 bytes removes the placeholder byte of empty records,
      // e.g. Len = 0 with Msg = 00 hashes the empty message.
      message.resize(bits / 8);
      EXPECT_EQ(FromHex(line.substr(5)), Digest(a, message)) << file << " Len " << bits;
      ++checked;
    }
  }
  // Guards against a file that parsed to nothing, which would otherwise pass with no checks at
  // all.
  EXPECT_GT(checked, 6) << file;
}

TEST_P(HashModes, NistMessageVectors) {
  for (const char* name : {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}) {
    CheckMessageFile(Find(name), std::string(name) + "ShortMsg.rsp");
  }
  CheckMessageFile(Find("SHA1"), "SHA1LongMsg.rsp");
  CheckMessageFile(Find("SHA256"), "SHA256LongMsg.rsp");
}

TEST(Md5, Rfc1321Suite) { CheckMessageFile(Find("MD5"), "md5-rfc1321.txt"); }

// CAVP Monte Carlo: from a seed, checkpoints of 1000 chained digests each (the first 5 of the
// file's 100, to keep the sanitizer run short).
TEST_P(HashModes, NistMonteCarlo) {
  for (const char* name : {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}) {
    const Algorithm& a = Find(name);
    std::ifstream in(DataFile(std::string(name) + "Monte.rsp"));
    ASSERT_TRUE(in) << name;
    std::string line;
    Bytes seed;
    int checkpoints = 0;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("Seed = ", 0) == 0) seed = FromHex(line.substr(7));
      // Skips every line that is not an MD line, and every MD after the fifth; the loop still
      // reads on to the end of the file.
      if (line.rfind("MD = ", 0) != 0 || checkpoints == 5) continue;
      // Each step hashes md[0] || md[1] || md[2], given as three Update pieces, then slides the
      // window by one; i runs from 3 to 1002, which makes 1000 digests. The last digest is
      // compared with MD and becomes the seed of the next checkpoint.
      Bytes md[3] = {seed, seed, seed};
      for (int i = 3; i < 1003; ++i) {
        Bytes next = a.run({{md[0].data(), md[0].size()},
                            {md[1].data(), md[1].size()},
                            {md[2].data(), md[2].size()}});
        md[0] = std::move(md[1]);
        md[1] = std::move(md[2]);
        md[2] = std::move(next);
      }
      seed = md[2];
      ASSERT_EQ(FromHex(line.substr(5)), seed) << name << " checkpoint " << checkpoints;
      ++checkpoints;
    }
    EXPECT_EQ(5, checkpoints) << name;
  }
}

// Every length up to three blocks (all padding paths: 55, 56, 63, 64, 65, 111, 112, 127, 128,
// 129 ...) and some long messages, each fed whole and in random pieces, against OpenSSL.
TEST_P(HashModes, MatchesOpenSslOnRandomSplits) {
  // A fixed seed makes the messages and the splits repeat from run to run.
  std::mt19937 random(20240601);
  std::vector<std::size_t> lengths;
  // Every length from 0 through 385, which covers three SHA-512 blocks plus one byte.
  for (std::size_t n = 0; n <= 3 * 128 + 1; ++n) lengths.push_back(n);
  for (std::size_t n : {1000u, 4095u, 4096u, 65537u}) lengths.push_back(n);
  for (const Algorithm& a : Algorithms()) {
    for (std::size_t length : lengths) {
      Bytes message(length);
      for (auto& b : message) b = static_cast<std::uint8_t>(random());
      const Bytes expected = Oracle(a, message);
      ASSERT_EQ(expected, Digest(a, message)) << a.name << " length " << length;
      std::vector<std::pair<const std::uint8_t*, std::size_t>> parts;
      for (std::size_t at = 0; at < length;) {
        const std::size_t piece =
            std::min<std::size_t>(length - at, random() % (random() % 2 ? 8 : 300));
        parts.emplace_back(message.data() + at, piece);  // pieces of 0 bytes included
        at += piece;
      }
      ASSERT_EQ(expected, a.run(parts)) << a.name << " length " << length << " split";
    }
  }
}

TEST(Md5, HundredBytesInAnySplit) {
  Bytes message(100);
  // i * 7 wraps modulo 256 in the cast.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
  const Algorithm& md5 = Find("MD5");
  const Bytes whole = Oracle(md5, message);
  EXPECT_EQ(whole, md5.run({{message.data(), 100}}));
  // 60 bytes leave a partial buffer, so the second update has to complete the 64-byte block first.
  EXPECT_EQ(whole, md5.run({{message.data(), 60}, {message.data() + 60, 40}}));
  std::vector<std::pair<const std::uint8_t*, std::size_t>> bytes;
  for (std::size_t i = 0; i < 100; ++i) bytes.emplace_back(message.data() + i, 1);
  EXPECT_EQ(whole, md5.run(bytes));
}

TEST(Hashes, NullDataAbsorbsZeros) {
  for (const Algorithm& a : Algorithms()) {
    for (std::size_t length : {10u, 64u, 200u}) {
      const Bytes zeros(length, 0);
      const Bytes prefix = {1, 2, 3};
      // A null pointer with a nonzero length must absorb that many zero bytes, both from the start
      // and after a 3-byte prefix that leaves the buffer partly filled.
      EXPECT_EQ(Oracle(a, zeros), a.run({{nullptr, length}})) << a.name << " " << length;
      Bytes joined = prefix;
      joined.insert(joined.end(), zeros.begin(), zeros.end());
      EXPECT_EQ(Oracle(a, joined), a.run({{prefix.data(), 3}, {nullptr, length}})) << a.name;
    }
  }
}

TEST(Hashes, CopyContinuesIndependently) {
  Bytes message(200);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  Bytes first(message.begin(), message.begin() + 100);
  Bytes second(message.begin(), message.begin() + 70);
  // `second` is bytes 0 to 69 followed by bytes 150 to 199, the message the copy will have seen.
  second.insert(second.end(), message.begin() + 150, message.end());

  Sha256Context source, copy;
  Sha256Init(source);
  Sha256Update(source, message.data(), 70);
  // After 70 bytes, 6 sit in the SHA-256 buffer (70 = 64 + 6), so the copy must carry the partial
  // block and the count; source and copy then take different data.
  Sha256Copy(copy, source);
  Sha256Update(source, message.data() + 70, 30);
  Sha256Update(copy, message.data() + 150, 50);
  Sha256Final(source);
  Sha256Final(copy);
  EXPECT_EQ(Oracle(Find("SHA256"), first), Bytes(Sha256Digest(source), Sha256Digest(source) + 32));
  EXPECT_EQ(Oracle(Find("SHA256"), second), Bytes(Sha256Digest(copy), Sha256Digest(copy) + 32));

  Sha1Context s1, c1;
  Sha1Init(s1);
  Sha1Update(s1, message.data(), 70);
  Sha1Copy(c1, s1);
  Sha1Update(c1, message.data() + 150, 50);
  Sha1Final(c1);
  EXPECT_EQ(Oracle(Find("SHA1"), second), Bytes(Sha1Digest(c1), Sha1Digest(c1) + 20));

  Sha512Context s5, c5;
  Sha384Init(s5);
  Sha512Update(s5, message.data(), 70);
  // The copy must keep the SHA-384 start that Sha384Init set, since only 48 bytes are compared
  // with OpenSSL's SHA-384.
  Sha512Copy(c5, s5);
  Sha512Update(c5, message.data() + 150, 50);
  Sha512Final(c5);
  EXPECT_EQ(Oracle(Find("SHA384"), second), Bytes(Sha512Digest(c5), Sha512Digest(c5) + 48));
}

TEST(Hashes, TruncatedVariantsAreNotPrefixes) {
  const Bytes message = {'a', 'b', 'c'};
  const Bytes d224 = Digest(Find("SHA224"), message), d256 = Digest(Find("SHA256"), message);
  const Bytes d384 = Digest(Find("SHA384"), message), d512 = Digest(Find("SHA512"), message);
  // SHA-224 and SHA-384 start from their own initial values, so their digests must differ from the
  // cut-down longer ones.
  EXPECT_NE(d224, Bytes(d256.begin(), d256.begin() + 28));
  EXPECT_NE(d384, Bytes(d512.begin(), d512.begin() + 48));
}

TEST(Hashes, OneShotHelpersMatchContexts) {
  const Bytes message = FromHex("616263");
  // 64 bytes hold the longest digest, SHA-512; each call is compared only over its own digest
  // size.
  std::uint8_t out[64];
  Sha1(message.data(), 3, out);
  EXPECT_EQ(Digest(Find("SHA1"), message), Bytes(out, out + 20));
  Sha224(message.data(), 3, out);
  EXPECT_EQ(Digest(Find("SHA224"), message), Bytes(out, out + 28));
  Sha256(message.data(), 3, out);
  EXPECT_EQ(Digest(Find("SHA256"), message), Bytes(out, out + 32));
  Sha384(message.data(), 3, out);
  EXPECT_EQ(Digest(Find("SHA384"), message), Bytes(out, out + 48));
  Sha512(message.data(), 3, out);
  EXPECT_EQ(Digest(Find("SHA512"), message), Bytes(out, out + 64));
  Md5(message.data(), 3, out);
  // The RFC 1321 test-suite digest of "abc".
  EXPECT_EQ(FromHex("900150983cd24fb0d6963f7d28e17f72"), Bytes(out, out + 16));
}

// Regression: the SHA-1 length field once kept only 32 bits of the bit count, so messages of
// 2^29 bytes or more got wrong digests. A context preset to such a count must pad like OpenSSL.
TEST_P(HashModes, Sha1LengthFieldKeepsAll64Bits) {
  const Bytes tail(21, 0x5A);
  for (std::uint64_t count :
       {std::uint64_t{1} << 29, (std::uint64_t{1} << 29) * 3 + 64 * 5, std::uint64_t{1} << 40}) {
    Sha1Context mine;
    Sha1Init(mine);
    mine.count = count;  // as if `count` bytes (a whole number of blocks) had been absorbed
    Sha1Update(mine, tail.data(), tail.size());
    Sha1Final(mine);

    SHA_CTX theirs;
    SHA1_Init(&theirs);
    // OpenSSL counts bits in two 32-bit halves: Nl is the low 32 bits of count * 8, and Nh = count
    // >> 29 is the rest; for count = 2^29 that gives Nl = 0 and Nh = 1.
    theirs.Nl = static_cast<SHA_LONG>(count << 3);
    theirs.Nh = static_cast<SHA_LONG>(count >> 29);
    SHA1_Update(&theirs, tail.data(), tail.size());
    std::uint8_t expected[20];
    SHA1_Final(expected, &theirs);
    EXPECT_EQ(Bytes(expected, expected + 20), Bytes(Sha1Digest(mine), Sha1Digest(mine) + 20))
        << count;
  }
}

TEST(Hashes, LongCountsCarryIntoHighWords) {
  const Bytes tail(150, 0xA5);
  Sha512Context mine;
  Sha512Init(mine);
  // 2^64 - 128 is a multiple of 128; adding the 150-byte tail wraps past 2^64, so the carry must
  // reach count[1], which the next check requires to be 1.
  mine.count[0] = ~std::uint64_t{0} - 127;  // a whole number of blocks; the tail carries
  Sha512Update(mine, tail.data(), tail.size());
  EXPECT_EQ(1u, mine.count[1]);
  Sha512Final(mine);
  SHA512_CTX theirs;
  SHA512_Init(&theirs);
  // OpenSSL's SHA-512 keeps bits in two 64-bit words: Nl is the low word of count * 8, and Nh =
  // count >> 61 holds the three bits shifted out, here 7.
  theirs.Nl = (~std::uint64_t{0} - 127) << 3;
  theirs.Nh = (~std::uint64_t{0} - 127) >> 61;
  SHA512_Update(&theirs, tail.data(), tail.size());
  std::uint8_t expected[64];
  SHA512_Final(expected, &theirs);
  EXPECT_EQ(Bytes(expected, expected + 64), Bytes(Sha512Digest(mine), Sha512Digest(mine) + 64));

  Sha256Context mine256;
  Sha256Init(mine256);
  mine256.count = std::uint64_t{1} << 35;
  Sha256Update(mine256, tail.data(), tail.size());
  Sha256Final(mine256);
  SHA256_CTX theirs256;
  SHA256_Init(&theirs256);
  // The low 32 bits of 2^38 are zero.
  theirs256.Nl = 0;
  theirs256.Nh = 1u << 6;  // 2^35 bytes = 2^38 bits
  SHA256_Update(&theirs256, tail.data(), tail.size());
  SHA256_Final(expected, &theirs256);
  EXPECT_EQ(Bytes(expected, expected + 32),
            Bytes(Sha256Digest(mine256), Sha256Digest(mine256) + 32));
}

// A finished context may be updated and finished again without harm.
TEST(Hashes, UpdateAfterFinalIsHarmless) {
  Sha1Context context;
  Sha1Init(context);
  Sha1Final(context);
  Sha1Update(context, "abc", 3);
  Sha1Final(context);
  // Nothing is checked beyond the calls above not throwing or crashing; the digest after the
  // second Final is not compared.
  SUCCEED();
}

}  // namespace
}  // namespace kx
