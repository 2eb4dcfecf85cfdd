#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "machine/NumberText.h"

namespace kx {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::uint32_t Bits(float v) { return std::bit_cast<std::uint32_t>(v); }
std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(NumberText, SingleTextForm) {
  const struct {
    std::uint32_t bits;
    const char* text;
  } cases[] = {
      {Bits(100.0f), "100.0000"},
      {Bits(0.5f), "0.5000000"},
      {Bits(-1234567.0f), "-1234567"},
      {Bits(1234567.0f), "1234567"},
      {Bits(12345678.0f), "1.234568E7"},
      {Bits(10000000.0f), "1.000000E7"},
      {Bits(0.0f), "0.000000"},
      {0x80000000u, "0.000000"},
      {Bits(0.001f), "1.000000E-3"},
      {Bits(0.0001234567f), "1.234567E-4"},
      {Bits(0.00001f), "1.000000E-5"},
      {Bits(0.01f), "0.01000000"},
      {Bits(-0.01f), "-0.01000000"},
      {Bits(-0.001f), "-1.000000E-3"},
      {Bits(0.1f), "0.1000000"},
      {Bits(1.0f), "1.000000"},
      {Bits(3.0e38f), "3.000000E38"},
      {0x7F7FFFFFu, "3.402823E38"},
      {0x00000001u, "1.401298E-45"},
      {Bits(999999.9f), "999999.9"},
      {Bits(9999999.0f), "9999999"},
      {Bits(99999999.0f), "1.000000E8"},  // rounding carries into a new digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSingle(std::bit_cast<float>(c.bits)), c.text) << std::hex << c.bits;
  }
}

TEST(NumberText, DoubleTextForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.10000000000000001"},
      {0.0, "0.0000000000000000"},
      {-0.0, "0.0000000000000000"},
      {1.0, "1.0000000000000000"},
      {-2.5, "-2.5000000000000000"},
      {0.01, "0.010000000000000000"},
      {0.001, "1.0000000000000000E-3"},
      {1e16, "10000000000000000"},
      {1e17, "1.0000000000000000E17"},
      {123.456, "123.45600000000000"},
      {5e-324, "4.9406564584124654E-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157E308"},
      {-1e-100, "-1.0000000000000000E-100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.value), c.text) << c.value;
}

// The text form is "%#.pG" with the point, the '+' and the exponent's leading zeros dropped and
// exponents -3 and -4 written in exponent form; the C library's printf is an independent oracle.
std::string ByPrintf(double v, int p) {
  if (v == 0) return p == 7 ? "0.000000" : "0.0000000000000000";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%#.*G", p, v);
  std::string t = buffer;
  if (t.back() == '.') t.pop_back();
  const std::size_t e = t.find('E');
  if (e != std::string::npos) {
    std::size_t d = e + 1;
    if (t[d] == '+') t.erase(d, 1);
    if (t[d] == '-') ++d;
    while (t[d] == '0' && d + 1 < t.size()) t.erase(d, 1);
    return t;
  }
  const std::size_t start = t[0] == '-' ? 1 : 0;
  const int zeros = t.compare(start, 5, "0.000") == 0  ? 4
                    : t.compare(start, 4, "0.00") == 0 ? 3
                                                       : 0;
  if (zeros == 0) return t;
  const std::string digits = t.substr(start + 1 + zeros);  // p significant digits
  return t.substr(0, start) + digits[0] + "." + digits.substr(1) + "E-" + std::to_string(zeros);
}

TEST(NumberText, TextFormAgreesWithPrintf) {
  std::mt19937_64 random(7);
  const int count = kSanitized ? 2000 : 20000;
  for (int i = 0; i < count; ++i) {
    const auto bits32 = static_cast<std::uint32_t>(random());
    const float f = std::bit_cast<float>(bits32);
    if (std::isfinite(f)) {
      ASSERT_EQ(FormatSingle(f), ByPrintf(f, 7)) << std::hex << bits32;
    }
    // Doubles spread over the range where the layout changes, and over all exponents.
    const double d = (i % 2 == 0) ? std::ldexp(static_cast<double>(random() >> 11), -60 - i % 40)
                                  : std::bit_cast<double>(random());
    if (std::isfinite(d)) {
      ASSERT_EQ(FormatDouble(d), ByPrintf(d, 17)) << d;
    }
  }
}

TEST(NumberText, NumberSyntaxAndValue) {
  const float inf = std::numeric_limits<float>::infinity();
  const double dinf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    float single;
    double dbl;
    std::size_t length;
  } cases[] = {
      {"12.5E2xyz", 1250.0f, 1250.0, 6},
      {"12E", 12.0f, 12.0, 0},
      {"-5", -5.0f, -5.0, 0},
      {"  .5", 0.5f, 0.5, 4},
      {"", 0.0f, 0.0, 0},
      {"   ", 0.0f, 0.0, 0},
      {"abc", 0.0f, 0.0, 0},
      {".", 0.0f, 0.0, 0},
      {".e5", 0.0f, 0.0, 0},
      {"-", 0.0f, 0.0, 0},
      {"5.", 5.0f, 5.0, 2},
      {"007", 7.0f, 7.0, 3},
      {"+7", 7.0f, 7.0, 0},
      {"1e+5", 100000.0f, 100000.0, 0},  // the value reads a '+' exponent, the syntax does not
      {"1e-5", 1e-5f, 1e-5, 4},
      {"12e5", 1.2e6f, 1.2e6, 4},
      {"1.5e-x", 1.5f, 1.5, 0},
      {"1.5E-", 1.5f, 1.5, 0},
      {"\t\n\v\f\r 42 ", 42.0f, 42.0, 8},
      {" - 5", 0.0f, 0.0, 0},
      {"3.25.5", 3.25f, 3.25, 4},
      {"-0.1", -0.1f, -0.1, 0},
      {"1e999", inf, dinf, 5},
      {"-1e999", -inf, -dinf, 0},
      {"1e-999", 0.0f, 0.0, 6},
      {"1e39", inf, 1e39, 4},
      {"1e-320", 0.0f, 1e-320, 6},
      {"0e999999999999999999999", 0.0f, 0.0, 23},
      {"1e99999999999999999999999", inf, dinf, 25},
      {"1e-99999999999999999999999", 0.0f, 0.0, 26},
      // Nothing but decimals: no infinities, NaNs or hexadecimal.
      {"inf", 0.0f, 0.0, 0},
      {"-infinity", 0.0f, 0.0, 0},
      {"nan", 0.0f, 0.0, 0},
      {"NAN(123)", 0.0f, 0.0, 0},
      {"0x1A", 0.0f, 0.0, 1},
      {"0X1p4", 0.0f, 0.0, 1},
      {"1,5", 1.0f, 1.0, 1},  // the decimal point is '.', whatever the locale says
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Bits(ScanSingle(c.text)), Bits(c.single));
    EXPECT_EQ(Bits(ScanDouble(c.text)), Bits(c.dbl));
    EXPECT_EQ(NumberLength(c.text), c.length);
  }
}

TEST(NumberText, ValueRoundsOnceToSingle) {
  const struct {
    const char* text;
    std::uint32_t bits;
  } cases[] = {
      // Just above the midpoint 1 + 2^-24: rounding to Double first would land on the midpoint
      // and then round down to 1.
      {"1.00000005960464477539062500001", 0x3F800001u},
      {"1.000000059604644775390625", 0x3F800000u},  // the midpoint itself: to even
      {"3.4028235e38", 0x7F7FFFFFu},
      {"3.40282356e38", 0x7F7FFFFFu},  // below the midpoint to 2^128
      {"340282356779733661637539395458142568447", 0x7F7FFFFFu},
      {"340282356779733661637539395458142568448", 0x7F800000u},  // the midpoint: to even, 2^128
      {"3.4028236e38", 0x7F800000u},
      {"1.4e-45", 0x00000001u},
      {"7e-46", 0x00000000u},  // half the smallest subnormal, below it rounds to 0
      {"8e-46", 0x00000001u},
      {"1.17549435e-38", 0x00800000u},
  };
  for (const auto& c : cases) EXPECT_EQ(Bits(ScanSingle(c.text)), c.bits) << c.text;
}

// Random decimal texts against the C library's correctly rounded conversions (the test keeps
// the "C" locale), over the whole exponent range of both types.
TEST(NumberText, ValueAgreesWithStrtod) {
  std::mt19937_64 random(99);
  const int count = kSanitized ? 2000 : 20000;
  for (int i = 0; i < count; ++i) {
    std::string text;
    const int digits = 1 + static_cast<int>(random() % 25);
    const int point = static_cast<int>(random() % (digits + 1));
    for (int j = 0; j < digits; ++j) {
      if (j == point) text.push_back('.');
      text.push_back(static_cast<char>('0' + random() % 10));
    }
    text += "e" + std::to_string(static_cast<int>(random() % 700) - 350);
    ASSERT_EQ(Bits(ScanDouble(text)), Bits(std::strtod(text.c_str(), nullptr))) << text;
    ASSERT_EQ(Bits(ScanSingle(text)), Bits(std::strtof(text.c_str(), nullptr))) << text;
    ASSERT_EQ(NumberLength(text), text.size()) << text;
  }
}

TEST(NumberText, LongMantissasConvertExactly) {
  // 1 + 2^-53 is the midpoint between 1 and the next Double: exactly it rounds to even, any
  // nonzero digit after it, however far, rounds up.
  const std::string midpoint = "1.00000000000000011102230246251565404236316680908203125";
  EXPECT_EQ(ScanDouble(midpoint), 1.0);
  EXPECT_EQ(ScanDouble(midpoint + std::string(3000, '0') + "1"), 1.0000000000000002);
  EXPECT_EQ(ScanDouble(std::string(400, '9') + "e-400"), 1.0);
  EXPECT_EQ(ScanDouble("0." + std::string(799, '0') + "1"), 0.0);
  const std::string leading = std::string(5000, '0') + "1.5";
  EXPECT_EQ(ScanDouble(leading), 1.5);
  EXPECT_EQ(NumberLength(leading), leading.size());
  EXPECT_EQ(ScanDouble("0." + std::string(5000, '0') + "15e5001"), 1.5);
}

TEST(NumberText, IndependentOfTheProcessLocale) {
  const char* names[] = {"de_DE.UTF-8", "de_DE", "fr_FR.UTF-8", "fr_FR"};
  const char* chosen = nullptr;
  for (const char* name : names) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
  const std::string single = FormatSingle(2.5f);
  const float scanned = ScanSingle("2.5");
  const std::size_t length = NumberLength("2.5");
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(single, "2.500000");
  EXPECT_EQ(scanned, 2.5f);
  EXPECT_EQ(length, 3u);
}

// Every finite Double survives its text form: VALD of STRD gives the same value, and for a
// positive value the number syntax takes the whole text.
TEST(NumberText, DoubleTextRoundTrip) {
  std::mt19937_64 random(2024);
  const int count = kSanitized ? 30000 : 300000;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t bits = random();
    const double v = std::bit_cast<double>(bits);
    if (!std::isfinite(v)) continue;
    const std::string text = FormatDouble(v);
    const double back = ScanDouble(text);
    ASSERT_EQ(back, v) << text << " bits " << std::hex << bits;
    if (v > 0) {
      ASSERT_EQ(NumberLength(text), text.size()) << text;
    }
  }
}

}  // namespace
}  // namespace kx
