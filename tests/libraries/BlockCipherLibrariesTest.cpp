// Libraries 7 (AES), 6 (IDEA), 10 (OMAC) and 11 (EAX) from P-code: NIST, Wycheproof and
// published IDEA vectors through the stack layouts, the stepwise state strings carried between
// calls, and the refusals (bad key size, short key, state strings that are not states) that
// leave every output as it was.
#include <gtest/gtest.h>

#include <cstring>

#include "libraries/LibraryProgramSupport.h"
#include "libraries/LibraryTestSupport.h"
#include "support/ProgramBuilder.h"
#include "support/WycheproofJson.h"

namespace kx::test {
namespace {

// Four dynamic string variables at 4-byte spacing, plus a fixed byte area that the programs pass
// as a fixed string or by reference.
constexpr std::uint32_t kOut = kVar, kState = kVar + 4, kMac = kVar + 8, kTag = kVar + 12;
constexpr std::uint32_t kData = kFixed;  // bytes the EAX steps change in place

// Builds the string from the byte range, so zero bytes inside keys and blocks are kept.
std::string Text(const Bytes& b) { return {b.begin(), b.end()}; }

// Loads the program, writes `preset` at kData, runs it to its end.
std::unique_ptr<TestMachine> RunBuilt(const ProgramBuilder& p, const Bytes& preset = {}) {
  auto m = LoadProgram(p.Source());
  // The preset is written after loading and before running, so the program's first call sees it.
  if (!preset.empty()) std::memcpy(m->Span(kData, preset.size()), preset.data(), preset.size());
  const RunOutcome r = RunProgram(*m);
  // EXPECT rather than ASSERT, so the caller still gets the machine to inspect when the run fails.
  EXPECT_TRUE(r.ended) << r.fatal;
  return m;
}

// --- AES ------------------------------------------------------------------------------------

// Every 16-byte block of the NIST ECB messages, both directions, for the three key sizes.
TEST(AesLibrary, NistEcbBlocksBothWays) {
  for (const char* file : {"ECBMMT128.rsp", "ECBMMT192.rsp", "ECBMMT256.rsp"}) {
    int blocks = 0;
    for (const auto& r : ReadKeyValueRecords(file)) {
      // Records without a KEY are skipped.
      if (!r.count("KEY")) continue;
      const Bytes key = Hex(r.at("KEY")), plain = Hex(r.at("PLAINTEXT"));
      const Bytes cipher = Hex(r.at("CIPHERTEXT"));
      // The size is passed as +bits to encrypt and -bits to decrypt.
      const int bits = static_cast<int>(key.size() * 8);
      ProgramBuilder p;
      for (std::size_t at = 0; at < plain.size(); at += 16) {
        // Block k (at = 16k) uses the variables at kVar + 8k, ciphertext, and kVar + 8k + 4,
        // plaintext. For example, at = 32 uses kVar + 16 and kVar + 20, so blocks never share a
        // variable.
        const std::uint32_t slot = kVar + static_cast<std::uint32_t>(at / 2);
        p.Var(slot).I(bits).Str(Text(key)).Str(Text(Bytes(&plain[at], &plain[at] + 16)));
        p.Call(7, 0);
        p.Var(slot + 4).I(-bits).Str(Text(key)).Str(Text(Bytes(&cipher[at], &cipher[at] + 16)));
        p.Call(7, 0);
      }
      auto m = RunBuilt(p);
      for (std::size_t at = 0; at < plain.size(); at += 16, ++blocks) {
        const std::uint32_t slot = kVar + static_cast<std::uint32_t>(at / 2);
        EXPECT_EQ(ToHex(DynamicString(*m, slot)), ToHex(Bytes(&cipher[at], &cipher[at] + 16)));
        EXPECT_EQ(ToHex(DynamicString(*m, slot + 4)), ToHex(Bytes(&plain[at], &plain[at] + 16)));
      }
    }
    // At least this many blocks per file, so a file read as empty cannot pass.
    EXPECT_GT(blocks, 50) << file;
  }
}

// The 5-byte input must give the same block as "hello" padded with 11 zero bytes, and only the
// first 16 bytes of the 19-byte key are used.
TEST(AesLibrary, ShortInputIsZeroPaddedAndLongKeysAreCut) {
  const std::string key = "0123456789abcdefXYZ";  // 19 bytes: the first 16 are the key
  ProgramBuilder p;
  p.Var(kOut).I(128).Str(key).Str("hello").Call(7, 0);
  p.Var(kMac).I(128).Str(key.substr(0, 16)).Str(std::string("hello") + std::string(11, '\0'));
  p.Call(7, 0);
  auto m = RunBuilt(p);
  EXPECT_EQ(DynamicString(*m, kOut).size(), 16u);
  EXPECT_EQ(DynamicString(*m, kOut), DynamicString(*m, kMac));
}

// Sizes that are not accepted give 0x4601. That includes 0 and -32768, the lowest 16-bit integer,
// which has no positive counterpart. A key shorter than bits / 8 gives 0x4603: 24 bytes for 256,
// 23 for -192, 15 for 128. The preset 0xEE bytes must survive every refusal.
TEST(AesLibrary, RefusalsLeaveTheOutputAlone) {
  const struct {
    int bits;
    std::size_t keyBytes;
    std::uint16_t error;
  } cases[] = {{100, 32, 0x4601}, {0, 32, 0x4601},    {-100, 32, 0x4601}, {-32768, 32, 0x4601},
               {256, 24, 0x4603}, {-192, 23, 0x4603}, {128, 15, 0x4603}};
  for (const auto& c : cases) {
    ProgramBuilder p;
    p.Fixed(16, kFixed).I(c.bits).Str(std::string(c.keyBytes, 'k')).Str("block").Call(7, 0);
    auto m = RunBuilt(p, Bytes(16, 0xEE));
    EXPECT_EQ(LibErrorAfter(*m), c.error) << c.bits << " " << c.keyBytes;
    EXPECT_EQ(FixedBytes(*m, kFixed, 16), Bytes(16, 0xEE));
  }
  // Function 1 of library 7 is refused with P-code error "21", not with a LibError.
  ProgramBuilder other;
  other.Call(7, 1);
  EXPECT_EQ(PCodeErrorOf(RunProgram(*LoadProgram(other.Source()))), "21");
}

// --- IDEA -----------------------------------------------------------------------------------

TEST(IdeaLibrary, EncryptsAndDecryptsTheFirstBlock) {
  // Function 100 encrypts and 200 decrypts. Only the first 16 key bytes and the first 8 input
  // bytes are used, so the trailing "extra" and "more" do not change the 8-byte result.
  const Bytes key = Hex("00010002000300040005000600070008");
  ProgramBuilder p;
  p.Var(kOut).Str(Text(key) + "extra").Str(Text(Hex("0000000100020003")) + "more").Call(6, 100);
  p.Var(kMac).Str(Text(key)).Str(Text(Hex("11fbed2b01986de5"))).Call(6, 200);
  auto m = RunBuilt(p);
  EXPECT_EQ(ToHex(DynamicString(*m, kOut)), "11fbed2b01986de5");
  EXPECT_EQ(ToHex(DynamicString(*m, kMac)), "0000000100020003");
}

TEST(IdeaLibrary, ShortKeyOrBlockSets4301) {
  // A key under 16 bytes or an input under 8 bytes sets 0x4301, and the preset output is left
  // alone.
  for (const auto& [key, in] : {std::pair{15, 8}, std::pair{16, 7}, std::pair{0, 0}}) {
    ProgramBuilder p;
    p.Fixed(8, kFixed).Str(std::string(key, 'k')).Str(std::string(in, 'd')).Call(6, 100);
    auto m = RunBuilt(p, Bytes(8, 0xEE));
    EXPECT_EQ(LibErrorAfter(*m), 0x4301) << key << " " << in;
    EXPECT_EQ(FixedBytes(*m, kFixed, 8), Bytes(8, 0xEE));
  }
  // The numbers next to 100 and 200 are not functions.
  for (int function : {0, 101, 199, 201}) {
    ProgramBuilder p;
    p.Call(6, function);
    EXPECT_EQ(PCodeErrorOf(RunProgram(*LoadProgram(p.Source()))), "21") << function;
  }
}

// A state string that a stepwise call must refuse, with the key given beside it.
struct StateRefusal {
  const char* name;
  // Written into memory before the run and compared afterwards to show the refusal changed
  // nothing.
  Bytes state;
  // Length of the key string passed with the state, which can be shorter than the key size the
  // state records.
  std::size_t keyBytes;
  std::uint16_t error;
};

// --- OMAC -----------------------------------------------------------------------------------

// One-shot, and start + two absorbs + finish (twice), agree with the published value.
void CheckCmac(const Bytes& key, const Bytes& message, const std::string& expected,
               const std::string& id) {
  // Function 2 is the one-shot MAC. Function 1 starts a state for the key size, function 4 absorbs
  // a piece, and function 5 writes the MAC. The key string goes with every step.
  const int bits = static_cast<int>(key.size() * 8);
  // A 0-byte message makes both halves empty, so the two absorb calls also run with empty pieces.
  const std::size_t half = message.size() / 2;
  ProgramBuilder p;
  p.Var(kMac).I(bits).Str(Text(key)).Str(Text(message)).Call(10, 2);
  p.Var(kState).I(bits).Str(Text(key)).Call(10, 1);
  p.Var(kState)
      .Str(Text(key))
      .Str(Text(Bytes(message.begin(), message.begin() + half)))
      .Call(10, 4);
  p.Var(kState).Str(Text(key)).Str(Text(Bytes(message.begin() + half, message.end()))).Call(10, 4);
  p.Var(kOut).Var(kState).Str(Text(key)).Call(10, 5);
  // A second finish from the same state must give the same tag, so finishing does not consume the
  // state.
  p.Var(kTag).Var(kState).Str(Text(key)).Call(10, 5);
  auto m = RunBuilt(p);
  EXPECT_EQ(ToHex(DynamicString(*m, kMac)), expected) << id;
  EXPECT_EQ(ToHex(DynamicString(*m, kOut)), expected) << id;
  EXPECT_EQ(ToHex(DynamicString(*m, kTag)), expected) << id << " finishing again";
  EXPECT_EQ(DynamicString(*m, kState).size(), 34u);
}

TEST(OmacLibrary, Sp800_38bExamples) {
  int count = 0;
  for (const char* file :
       {"nist-800-38b-aes128.txt", "nist-800-38b-aes192.txt", "nist-800-38b-aes256.txt"}) {
    for (auto r : ReadKeyValueRecords(file)) {
      if (!r.count("KEY")) continue;
      CheckCmac(Hex(r.at("KEY")), Hex(r["MESSAGE"]), r.at("OUTPUT"),
                std::string(file) + " " + r.at("COUNT"));
      ++count;
    }
  }
  // Four examples in each of the three files.
  EXPECT_EQ(count, 12);
}

TEST(OmacLibrary, WycheproofValidTags) {
  const auto doc = JsonValue::ParseFile(DataPath("aes_cmac_test.json"));
  int count = 0;
  for (const auto& group : doc["testGroups"].array()) {
    const int bits = static_cast<int>(group["keySize"].number());
    // Only the three AES key sizes, and only tags marked valid, since every valid tag must match.
    if (bits != 128 && bits != 192 && bits != 256) continue;
    for (const auto& t : group["tests"].array()) {
      if (t["result"].string() != "valid") continue;
      CheckCmac(Hex(t["key"].string()), Hex(t["msg"].string()), t["tag"].string(),
                "tcId " + std::to_string(static_cast<int>(t["tcId"].number())));
      ++count;
    }
  }
  EXPECT_GT(count, 50);
}

// Function 3 drops "discarded" but keeps the key, so the stepwise MAC must equal the one-shot MAC
// of "kept".
TEST(OmacLibrary, RestartClearsTheMessageAndKeepsTheKey) {
  const std::string key(16, 'K');
  ProgramBuilder p;
  p.Var(kState).I(128).Str(key).Call(10, 1);
  p.Var(kState).Str(key).Str("discarded").Call(10, 4);
  p.Var(kState).Call(10, 3);
  p.Var(kState).Str(key).Str("kept").Call(10, 4);
  p.Var(kOut).Var(kState).Str(key).Call(10, 5);
  p.Var(kMac).I(128).Str(key).Str("kept").Call(10, 2);
  auto m = RunBuilt(p);
  EXPECT_EQ(LibErrorAfter(*m), 0);
  EXPECT_EQ(DynamicString(*m, kOut), DynamicString(*m, kMac));
}

// A state string is outside input: anything but a 34-byte state of a valid key size with a
// count of at most 16 is refused, and the string and the MAC stay as they were.
TEST(OmacLibrary, StateStringsAreCheckedBeforeUse) {
  Bytes good;
  {
    ProgramBuilder p;
    p.Var(kState).I(192).Str(std::string(24, 'K')).Call(10, 1);
    good = DynamicString(*RunBuilt(p), kState);
    ASSERT_EQ(good.size(), 34u);
    // Byte 0 of the state is its key-size field, 6 here for the 24-byte key, and byte 33 is its
    // count.
    ASSERT_EQ(good[0], 6);
  }
  // Each copy changes one field: key size 5, key size 0, or a count of 17, just above the allowed
  // 16.
  Bytes nk5 = good, nk0 = good, count17 = good;
  nk5[0] = 5;
  nk0[0] = 0;
  count17[33] = 17;
  const StateRefusal cases[] = {{"33 bytes", Bytes(good.begin(), good.end() - 1), 24, 0x4A03},
                                {"35 bytes", Concat(good, Bytes{0}), 24, 0x4A03},
                                {"key size 5", nk5, 24, 0x4A03},
                                {"key size 0", nk0, 24, 0x4A03},
                                {"count 17", count17, 24, 0x4A03},
                                {"key shorter than the state's", good, 23, 0x4A02}};
  for (const auto& c : cases) {
    const std::uint32_t size = static_cast<std::uint32_t>(c.state.size());
    // Both absorb (4) and finish (5) must check the state. It is passed as a fixed string preset
    // by RunBuilt, so refusing must leave those exact bytes in place and the MAC variable empty.
    for (int function : {4, 5}) {
      ProgramBuilder p;
      if (function == 4) {
        p.Fixed(size, kData).Str(std::string(c.keyBytes, 'K')).Str("data").Call(10, 4);
      } else {
        p.Var(kMac).Fixed(size, kData).Str(std::string(c.keyBytes, 'K')).Call(10, 5);
      }
      auto m = RunBuilt(p, c.state);
      EXPECT_EQ(LibErrorAfter(*m), c.error) << c.name << " function " << function;
      EXPECT_EQ(FixedBytes(*m, kData, size), c.state) << c.name;
      EXPECT_TRUE(DynamicString(*m, kMac).empty()) << c.name;
    }
  }
  ProgramBuilder restart;
  restart.Fixed(33, kData).Call(10, 3);
  // Restart (3) also checks the state: a 33-byte string is refused even though it carries no key.
  EXPECT_EQ(LibErrorAfter(*RunBuilt(restart, Bytes(33, 4))), 0x4A03);
}

// Unlike AES, a negative size is refused here (0x4A01). A key shorter than the size needs gives
// 0x4A02: 31 bytes for 256, 16 for 192.
TEST(OmacLibrary, KeySizeAndKeyLengthRefusals) {
  const struct {
    int function, bits;
    std::size_t keyBytes;
    std::uint16_t error;
  } cases[] = {{1, 100, 32, 0x4A01},
               {1, -128, 32, 0x4A01},
               {1, 256, 31, 0x4A02},
               {2, 64, 32, 0x4A01},
               {2, 192, 16, 0x4A02}};
  for (const auto& c : cases) {
    ProgramBuilder p;
    if (c.function == 1) {
      p.Var(kOut).I(c.bits).Str(std::string(c.keyBytes, 'K')).Call(10, 1);
    } else {
      p.Var(kOut).I(c.bits).Str(std::string(c.keyBytes, 'K')).Str("data").Call(10, 2);
    }
    auto m = RunBuilt(p);
    EXPECT_EQ(LibErrorAfter(*m), c.error) << c.function << " " << c.bits;
    EXPECT_TRUE(DynamicString(*m, kOut).empty());
  }
  // Function numbers outside 1 to 5 give P-code error "21".
  for (int function : {0, 6}) {
    ProgramBuilder p;
    p.Call(10, function);
    EXPECT_EQ(PCodeErrorOf(RunProgram(*LoadProgram(p.Source()))), "21") << function;
  }
}

// --- EAX ------------------------------------------------------------------------------------

// Start, nonce, header in two pieces, the data in place in three pieces (encrypting or
// decrypting), tag; returns the data and the tag.
std::pair<Bytes, Bytes> RunEax(const Bytes& key, const Bytes& nonce, const Bytes& header,
                               const Bytes& data, bool encrypt) {
  const std::string k = Text(key);
  const auto size = static_cast<std::uint32_t>(data.size());
  // For 10 bytes the cuts are 3 and 6, giving pieces of 3, 3 and 4. For 0 bytes all three pieces
  // are empty.
  const std::uint32_t cut1 = size / 3, cut2 = 2 * size / 3;
  const std::size_t half = header.size() / 2;
  ProgramBuilder p;
  // Function order: 1 start with the key size, 2 nonce, 3 header pieces, 4 or 5 data pieces, 6
  // tag.
  p.Var(kState).I(static_cast<int>(key.size() * 8)).Str(k).Call(11, 1);
  p.Var(kState).Str(k).Str(Text(nonce)).Call(11, 2);
  p.Var(kState).Str(k).Str(Text(Bytes(header.begin(), header.begin() + half))).Call(11, 3);
  p.Var(kState).Str(k).Str(Text(Bytes(header.begin() + half, header.end()))).Call(11, 3);
  for (const auto& [from, to] :
       {std::pair{0u, cut1}, std::pair{cut1, cut2}, std::pair{cut2, size}}) {
    // A reference to the slice [from, to) of the preset data, so each call encrypts or decrypts
    // that slice in place.
    p.Var(kState).Str(k).Ref(static_cast<std::uint16_t>(to - from), kData + from);
    p.Call(11, encrypt ? 4 : 5);
  }
  p.Var(kTag).Var(kState).Str(k).Call(11, 6);
  auto m = RunBuilt(p, data);
  EXPECT_EQ(LibErrorAfter(*m), 0);
  // The state string must be 87 bytes after a full run.
  EXPECT_EQ(DynamicString(*m, kState).size(), 87u);
  return {FixedBytes(*m, kData, size), DynamicString(*m, kTag)};
}

// The valid Wycheproof cases (among them the known answers of the EAX paper): encryption gives
// the ciphertext and tag, decryption gives the message back and the same tag.
TEST(EaxLibrary, WycheproofBothWays) {
  const auto doc = JsonValue::ParseFile(DataPath("aes_eax_test.json"));
  int count = 0;
  for (const auto& group : doc["testGroups"].array()) {
    for (const auto& t : group["tests"].array()) {
      if (t["result"].string() != "valid") continue;
      const Bytes key = Hex(t["key"].string()), nonce = Hex(t["iv"].string());
      const Bytes header = Hex(t["aad"].string()), msg = Hex(t["msg"].string());
      const std::string id = "tcId " + std::to_string(static_cast<int>(t["tcId"].number()));
      const auto [ct, tag] = RunEax(key, nonce, header, msg, true);
      EXPECT_EQ(ToHex(ct), t["ct"].string()) << id;
      EXPECT_EQ(ToHex(tag), t["tag"].string()) << id;
      // Decrypting the ciphertext must return the message and produce the same tag, so the tag
      // does not depend on the direction.
      const auto [pt, tag2] = RunEax(key, nonce, header, ct, false);
      EXPECT_EQ(ToHex(pt), t["msg"].string()) << id;
      EXPECT_EQ(ToHex(tag2), t["tag"].string()) << id;
      ++count;
    }
  }
  EXPECT_GT(count, 100);
}

TEST(EaxLibrary, RefusalsLeaveStateAndDataAlone) {
  Bytes good;
  {
    ProgramBuilder p;
    p.Var(kState).I(128).Str(std::string(16, 'K')).Call(11, 1);
    p.Var(kState).Str(std::string(16, 'K')).Str("nonce").Call(11, 2);
    // A valid state after start and nonce, which every later function accepts.
    good = DynamicString(*RunBuilt(p), kState);
    ASSERT_EQ(good.size(), 87u);
  }
  // Byte 0 is set to key size 7, byte 49 to a header count of 17, and byte 66 to a cipher count of
  // 200.
  Bytes nk7 = good, headerCount = good, cipherCount = good;
  nk7[0] = 7;
  headerCount[49] = 17;
  cipherCount[66] = 200;
  const StateRefusal cases[] = {{"86 bytes", Bytes(good.begin(), good.end() - 1), 16, 0x4B03},
                                {"key size 7", nk7, 16, 0x4B03},
                                {"header count 17", headerCount, 16, 0x4B03},
                                {"cipher count 200", cipherCount, 16, 0x4B03},
                                {"short key", good, 15, 0x4B02}};
  const Bytes data = {'p', 'l', 'a', 'i', 'n'};
  for (const auto& c : cases) {
    const auto size = static_cast<std::uint32_t>(c.state.size());
    // Placed 0x100 past the data so the state and the 5 data bytes never overlap. Both are written
    // with memcpy because RunBuilt presets only one area.
    constexpr std::uint32_t kStateAt = kData + 0x100;
    for (int function : {2, 3, 4, 5, 6}) {
      ProgramBuilder p;
      // Function 6 takes the tag variable, the state and the key. The other functions take the
      // state, the key and a 5-byte reference to the data.
      if (function == 6) {
        p.Var(kTag)
            .Ref(static_cast<std::uint16_t>(size), kStateAt)
            .Str(std::string(c.keyBytes, 'K'));
      } else {
        p.Ref(static_cast<std::uint16_t>(size), kStateAt).Str(std::string(c.keyBytes, 'K'));
        p.Ref(5, kData);
      }
      p.Call(11, function);
      auto m = LoadProgram(p.Source());
      std::memcpy(m->Span(kData, 5), data.data(), 5);
      std::memcpy(m->Span(kStateAt, size), c.state.data(), size);
      ASSERT_TRUE(RunProgram(*m).ended);
      EXPECT_EQ(LibErrorAfter(*m), c.error) << c.name << " function " << function;
      // A refused call must leave the state, the data and the tag exactly as they were.
      EXPECT_EQ(FixedBytes(*m, kStateAt, size), c.state) << c.name;
      EXPECT_EQ(FixedBytes(*m, kData, 5), data) << c.name;
      EXPECT_TRUE(DynamicString(*m, kTag).empty());
    }
  }
  ProgramBuilder bits;
  // 96 is not a key size (0x4B01), and 24 bytes are too few for 256 bits (0x4B02).
  bits.Var(kState).I(96).Str(std::string(32, 'K')).Call(11, 1);
  EXPECT_EQ(LibErrorAfter(*RunBuilt(bits)), 0x4B01);
  ProgramBuilder shortKey;
  shortKey.Var(kState).I(256).Str(std::string(24, 'K')).Call(11, 1);
  EXPECT_EQ(LibErrorAfter(*RunBuilt(shortKey)), 0x4B02);
}

}  // namespace
}  // namespace kx::test
