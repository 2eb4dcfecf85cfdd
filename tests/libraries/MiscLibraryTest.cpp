// Library 0 (Misc) reached from P-code through its function numbers.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

#include "libraries/LibraryCall.h"
#include "support/ProgramBuilder.h"
#include "support/ProgramFixture.h"

namespace kx::test {
namespace {

std::int32_t AtSp(TestMachine& m, std::uint32_t n, int size) {
  if (size == 2) return static_cast<std::int16_t>(m.Read16(m.sp - n));
  return static_cast<std::int32_t>(m.Read32(m.sp - n));
}

// One call: the pushes, then what the slot SP-n (of the given size) holds afterwards.
struct SlotCase {
  const char* name;
  std::function<void(ProgramBuilder&)> pushes;
  int function;
  std::uint32_t n;
  int size;
  std::int64_t expected;
  std::uint16_t libError = 0;
};

class MiscSlots : public testing::TestWithParam<SlotCase> {};
TEST_P(MiscSlots, SlotAfterTheCall) {
  const SlotCase& c = GetParam();
  ProgramBuilder p;
  c.pushes(p);
  p.Call(0, c.function);
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended) << c.name;
  EXPECT_EQ(AtSp(*m, c.n, c.size), static_cast<std::int32_t>(c.expected)) << c.name;
  EXPECT_EQ(m->SysWord(sys::kLibError), c.libError) << c.name;
}

const std::string kDigits = "123456789";
const std::string kOne = "\x01";

INSTANTIATE_TEST_SUITE_P(
    Table, MiscSlots,
    testing::Values(
        // CRCs: crc (read and updated) below data$.
        SlotCase{"CRC-16 B of 1..9 from FFFF", [](auto& p) { p.I(-1).Str(kDigits); }, 109, 8, 2,
                 static_cast<std::int16_t>(0x6F91)},
        SlotCase{"CRC-16 A of 01 from 0", [](auto& p) { p.I(0).Str(kOne); }, 106, 8, 2, 0x0194},
        SlotCase{"CRC-32 of 01 from 0", [](auto& p) { p.L(0).Str(kOne); }, 107, 10, 4, 0x01460000},
        SlotCase{"CRC-16 B of 01 from 0", [](auto& p) { p.I(0).Str(kOne); }, 109, 8, 2, 0x1189},
        SlotCase{"CRC-16 A of nothing", [](auto& p) { p.I(0x1357).Str(""); }, 106, 8, 2, 0x1357},
        SlotCase{"CRC-32 of nothing", [](auto& p) { p.L(0x12345678).Str(""); }, 107, 10, 4,
                 0x12345678},
        SlotCase{"CRC-16 B of nothing", [](auto& p) { p.I(0x1357).Str(""); }, 109, 8, 2, 0x1357},
        // Find bytes: result%, start%, haystack$, needle$.
        SlotCase{"empty needle gives start", [](auto& p) { p.I(0).I(1).Str("abcde").Str(""); }, 205,
                 16, 2, 1},
        SlotCase{"start past the end leaves 0", [](auto& p) { p.I(0).I(6).Str("abcde").Str(""); },
                 205, 16, 2, 0},
        SlotCase{"first match at or after start",
                 [](auto& p) { p.I(0).I(2).Str("abcabc").Str("bc"); }, 205, 16, 2, 2},
        SlotCase{"match found later", [](auto& p) { p.I(0).I(3).Str("abcabc").Str("bc"); }, 205, 16,
                 2, 5},
        SlotCase{"needle at the very end", [](auto& p) { p.I(0).I(1).Str("xxab").Str("ab"); }, 205,
                 16, 2, 3},
        SlotCase{"no match", [](auto& p) { p.I(7).I(1).Str("abcabc").Str("cb"); }, 205, 16, 2, 0},
        SlotCase{"needle longer than the rest of the haystack",
                 [](auto& p) { p.I(0).I(4).Str("abcab").Str("abc"); }, 205, 16, 2, 0},
        SlotCase{"start 0 is refused", [](auto& p) { p.I(9).I(0).Str("abc").Str("a"); }, 205, 16, 2,
                 9, 0x4006},
        // Time difference: result&, then two date-times.
        SlotCase{"identical date-times",
                 [](auto& p) {
                   p.L(77);
                   for (int k = 0; k < 2; ++k) p.I(2024).I(2).I(29).I(23).I(59).I(59).I(999);
                 },
                 102, 32, 4, 0},
        SlotCase{"one second and 5 ms later",
                 [](auto& p) {
                   p.L(0).I(2024).I(2).I(29).I(23).I(59).I(59).I(5);
                   p.I(2024).I(2).I(29).I(23).I(59).I(58).I(0);
                 },
                 102, 32, 4, 1005},
        SlotCase{"across a month end, first earlier",
                 [](auto& p) {
                   p.L(0).I(2024).I(2).I(29).I(23).I(59).I(59).I(0);
                   p.I(2024).I(3).I(1).I(0).I(0).I(1).I(500);
                 },
                 102, 32, 4, -2500},
        // Floating-point control word: old%, value%, mask%.
        SlotCase{"mask 0 only reads the word", [](auto& p) { p.I(0).I(0).I(0); }, 248, 6, 2,
                 0x027F}),
    [](const testing::TestParamInfo<SlotCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c != 0; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(MiscLibrary, ControlWordChangesOnlyTheMaskedBits) {
  // Select single precision (bits 8..9 = 00), then read it back; the processor's own state
  // stays as it was (1/3 still rounds as a double does).
  ProgramBuilder p;
  p.I(0).I(0x0000).I(0x0300).Call(0, 248).I(0).I(0).I(0).Call(0, 248);
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(AtSp(*m, 6, 2), 0x007F);
  EXPECT_EQ(AtSp(*m, 12, 2), 0x027F);
  volatile double third = 1.0 / 3.0;
  EXPECT_NE(static_cast<double>(static_cast<float>(third)), third);
}

TEST(MiscLibrary, RandomBytes) {
  ProgramBuilder p;
  p.Var(kVar).I(5).Call(0, 200).Var(kVar + 4).I(0).Call(0, 200);
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_EQ(Resolve(*m, {0xFFFF, kVar}).length, 5u);
  EXPECT_EQ(m->Read32(kVar + 4), 0u) << "n = 0 stores the empty string";
}

TEST(MiscLibrary, NowAndSecondsFollowTheClock) {
  ProgramBuilder p;
  p.L(0).Call(0, 105).I(0).I(0).I(0).I(0).I(0).I(0).I(0).Call(0, 101);
  const std::time_t before = std::time(nullptr);
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  const std::time_t after = std::time(nullptr);
  const std::int32_t seconds = AtSp(*m, 18, 4);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  std::tm tm{};
  const std::time_t t = seconds;
  localtime_r(&t, &tm);
  EXPECT_EQ(AtSp(*m, 14, 2), tm.tm_year + 1900);
  EXPECT_EQ(AtSp(*m, 12, 2), tm.tm_mon + 1);
  EXPECT_GE(AtSp(*m, 2, 2), 0);
  EXPECT_LT(AtSp(*m, 2, 2), 1000);
}

TEST(MiscLibrary, PauseAndToneOfZeroOrLessReturnAtOnce) {
  ProgramBuilder p;
  p.L(0).Call(0, 100).L(0xFFFFFFFF).Call(0, 100).L(0x80000000).Call(0, 100);
  p.I(440).L(0).Call(0, 103).I(440).L(0xFFFFFFFF).Call(0, 103);
  const auto start = std::chrono::steady_clock::now();
  auto m = LoadProgram(p.Source());
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  ProgramBuilder pause;
  pause.L(30).Call(0, 100);
  m = LoadProgram(pause.Source());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunProgram(*m).ended);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace kx::test
