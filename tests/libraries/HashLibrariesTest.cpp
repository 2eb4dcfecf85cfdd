// Libraries 2 (SHA) and 5 (MD5) from P-code: the NIST and RFC 1321 vectors one-shot and in
// pieces, independent contexts per algorithm, the store rule, the seed and the function numbers.
#include <gtest/gtest.h>

#include <ctime>

#include "libraries/LibraryProgramSupport.h"
#include "libraries/LibraryTestSupport.h"
#include "support/ProgramBuilder.h"

namespace kx::test {
namespace {

constexpr std::uint32_t kWhole = kVar, kPieces = kVar + 4, kOther = kVar + 8;

std::unique_ptr<TestMachine> RunBuilt(const ProgramBuilder& p) {
  auto m = LoadProgram(p.Source());
  const RunOutcome r = RunProgram(*m);
  EXPECT_TRUE(r.ended) << r.fatal;
  return m;
}

struct Algorithm {
  const char* file;
  int library;
  int base;  // one-shot; start, append and end follow
};

// Every vector of whole bytes: the one-shot digest, and start, two appends split in the middle
// (one of them empty for messages under two bytes), end.
TEST(HashLibraries, StandardVectorsOneShotAndInPieces) {
  const Algorithm algorithms[] = {
      {"hashes/SHA1ShortMsg.rsp", 2, 0},    {"hashes/SHA256ShortMsg.rsp", 2, 10},
      {"hashes/SHA224ShortMsg.rsp", 2, 20}, {"hashes/SHA384ShortMsg.rsp", 2, 30},
      {"hashes/SHA512ShortMsg.rsp", 2, 40}, {"hashes/md5-rfc1321.txt", 5, 0}};
  for (const Algorithm& a : algorithms) {
    int count = 0;
    for (const auto& r : ReadKeyValueRecords(a.file)) {
      if (!r.count("Len") || std::stoi(r.at("Len")) % 8 != 0) continue;
      const std::size_t length = static_cast<std::size_t>(std::stoi(r.at("Len")) / 8);
      const Bytes message = Hex(r.at("Msg"));
      const std::string text(message.begin(), message.begin() + static_cast<long>(length));
      ProgramBuilder p;
      p.Var(kWhole).Str(text).Call(a.library, a.base);
      p.Call(a.library, a.base + 1);
      p.Str(text.substr(0, length / 2)).Call(a.library, a.base + 2);
      p.Str(text.substr(length / 2)).Call(a.library, a.base + 2);
      p.Var(kPieces).Call(a.library, a.base + 3);
      auto m = RunBuilt(p);
      EXPECT_EQ(ToHex(DynamicString(*m, kWhole)), r.at("MD")) << a.file << " Len " << r.at("Len");
      EXPECT_EQ(ToHex(DynamicString(*m, kPieces)), r.at("MD")) << a.file << " Len " << r.at("Len");
      ++count;
    }
    EXPECT_GE(count, 7) << a.file;
  }
}

// A SHA-1 sequence survives a SHA-256 one-shot and is discarded by a SHA-1 one-shot.
TEST(HashLibraries, EachAlgorithmHasItsOwnContext) {
  const std::string sha1Of_xyz = "66b27417d37e024c46526c2f6d358a754fc552f3";
  ProgramBuilder kept;
  kept.Call(2, 1).Str("xy").Call(2, 2).Var(kOther).Str("other").Call(2, 10);
  kept.Str("z").Call(2, 2).Var(kPieces).Call(2, 3);
  EXPECT_EQ(ToHex(DynamicString(*RunBuilt(kept), kPieces)), sha1Of_xyz);

  ProgramBuilder lost;
  lost.Call(2, 1).Str("xy").Call(2, 2).Var(kOther).Str("other").Call(2, 0);
  lost.Str("z").Call(2, 2).Var(kPieces).Call(2, 3);
  EXPECT_NE(ToHex(DynamicString(*RunBuilt(lost), kPieces)), sha1Of_xyz);

  ProgramBuilder whole;  // the reference: one-shot of the three bytes
  whole.Var(kWhole).Str("xyz").Call(2, 0);
  EXPECT_EQ(ToHex(DynamicString(*RunBuilt(whole), kWhole)), sha1Of_xyz);
}

// A fixed string keeps the digest's first bytes or is zero-filled after it.
TEST(HashLibraries, DigestIntoFixedStrings) {
  const Bytes sha1Empty = Hex("da39a3ee5e6b4b0d3255bfef95601890afd80709");
  for (std::uint32_t size : {16u, 24u}) {
    ProgramBuilder p;
    p.Fixed(size).Str("").Call(2, 0);
    auto m = LoadProgram(p.Source());
    std::memset(m->Span(kFixed, 32), 0xEE, 32);
    ASSERT_TRUE(RunProgram(*m).ended);
    Bytes expected(sha1Empty.begin(), sha1Empty.begin() + std::min<std::uint32_t>(size, 20));
    expected.resize(size, 0);
    expected.resize(32, 0xEE);
    EXPECT_EQ(ToHex(FixedBytes(*m, kFixed, 32)), ToHex(expected)) << size;
  }
}

TEST(HashLibraries, SeedIsCalendarSecondsThenClockTicks) {
  const auto before = static_cast<std::uint32_t>(std::time(nullptr));
  ProgramBuilder p;
  p.Var(kWhole).Call(2, 4);
  const Bytes seed = DynamicString(*RunBuilt(p), kWhole);
  const auto after = static_cast<std::uint32_t>(std::time(nullptr));
  ASSERT_EQ(seed.size(), 8u);
  const std::uint32_t seconds =
      seed[0] | seed[1] << 8 | seed[2] << 16 | std::uint32_t{seed[3]} << 24;
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

TEST(HashLibraries, UndefinedFunctionsArePCodeError21) {
  const std::pair<int, int> calls[] = {{2, 5}, {2, 9}, {2, 14}, {2, 44}, {2, 255}, {5, 4}, {5, 10}};
  for (const auto& [library, function] : calls) {
    ProgramBuilder p;
    p.Call(library, function);
    EXPECT_EQ(PCodeErrorOf(RunProgram(*LoadProgram(p.Source()))), "21")
        << library << "/" << function;
  }
}

}  // namespace
}  // namespace kx::test
