#include "machine/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace kx {
namespace {

// Byte classes of the "C" locale, decided here so that no locale setting can change them.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendInteger(std::string& out, long long value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// p significant digits of |v| (v finite, non-zero), kept as "%#.pG" keeps them, then laid out
// in fixed form for decimal exponents -2..p-1 and in exponent form otherwise.
template <typename T, int P>
std::string FormatReal(T v, const char* zeroText) {
  if (v == 0) return zeroText;
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v),
                                    std::chars_format::scientific, P - 1);
  // buffer holds d.ddd...e[+-]xx: one digit, the point, P - 1 digits, the exponent.
  std::string digits(1, buffer[0]);
  digits.append(buffer + 2, P - 1);
  const char* exponentText = buffer + 2 + (P - 1) + 1;  // past the 'e'
  const bool negativeExponent = *exponentText == '-';
  int exponent = 0;
  std::from_chars(exponentText + 1, result.ptr, exponent);
  if (negativeExponent) exponent = -exponent;

  std::string out;
  if (v < 0) out.push_back('-');
  if (exponent >= -2 && exponent < P) {
    if (exponent >= 0) {
      out.append(digits, 0, exponent + 1);
      if (exponent + 1 < P) {
        out.push_back('.');
        out.append(digits, exponent + 1);
      }
    } else {
      out.append("0.");
      out.append(-exponent - 1, '0');
      out.append(digits);
    }
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits, 1);
    out.push_back('E');
    AppendInteger(out, exponent);
  }
  return out;
}

// The number read by the value conversion, reduced to significant digits and a power of ten:
// value = (negative ? -1 : 1) * digits * 10^exponent, digits without leading zeros (empty for
// a zero value).
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

Decimal ReadDecimal(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && IsSpace(text[i])) ++i;
  if (i < n && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';

  std::size_t mantissaDigits = 0;
  std::int64_t fractionDigits = 0;
  auto takeDigit = [&](char c) {
    ++mantissaDigits;
    if (c != '0' || !d.digits.empty()) d.digits.push_back(c);
  };
  while (i < n && IsDigit(text[i])) takeDigit(text[i++]);
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && IsDigit(text[i])) {
      takeDigit(text[i++]);
      ++fractionDigits;
    }
  }
  if (mantissaDigits == 0) return Decimal{};

  std::int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    bool negativeExponent = false;
    if (j < n && (text[j] == '+' || text[j] == '-')) negativeExponent = text[j++] == '-';
    // Saturates far beyond any exponent that could still matter.
    constexpr std::int64_t kExponentCap = 1'000'000'000'000;
    for (; j < n && IsDigit(text[j]); ++j) {
      if (exponent < kExponentCap) exponent = exponent * 10 + (text[j] - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }
  d.exponent = exponent - fractionDigits;
  return d;
}

template <typename T>
T ScanReal(std::string_view text) {
  const Decimal d = ReadDecimal(text);
  if (d.digits.empty()) return 0;
  // Decimal exponent of the leading digit: the magnitude lies in [10^lead, 10^(lead + 1)).
  const std::int64_t lead = static_cast<std::int64_t>(d.digits.size()) - 1 + d.exponent;
  const T infinity = std::numeric_limits<T>::infinity();
  T magnitude = 0;
  if (lead > 400) {
    magnitude = infinity;
  } else if (lead < -400) {
    magnitude = 0;
  } else {
    std::string canonical = d.digits;
    canonical.push_back('e');
    AppendInteger(canonical, d.exponent);
    const auto result = std::from_chars(canonical.data(), canonical.data() + canonical.size(),
                                        magnitude, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
      // Only a number of at least 1 can overflow, only one below 1 can underflow.
      magnitude = lead >= 0 ? infinity : T{0};
    }
  }
  return d.negative ? -magnitude : magnitude;
}

}  // namespace

std::string FormatSingle(float v) { return FormatReal<float, 7>(v, "0.000000"); }
std::string FormatDouble(double v) { return FormatReal<double, 17>(v, "0.0000000000000000"); }

float ScanSingle(std::string_view text) { return ScanReal<float>(text); }
double ScanDouble(std::string_view text) { return ScanReal<double>(text); }

std::size_t NumberLength(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n && IsSpace(text[i])) ++i;
  if (i < n && IsDigit(text[i])) {
    while (i < n && IsDigit(text[i])) ++i;
    if (i < n && text[i] == '.') {
      ++i;
      while (i < n && IsDigit(text[i])) ++i;
    }
  } else if (i + 1 < n && text[i] == '.' && IsDigit(text[i + 1])) {
    i += 2;
    while (i < n && IsDigit(text[i])) ++i;
  } else {
    return 0;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && text[i] == '-') ++i;
    if (i >= n || !IsDigit(text[i])) return 0;
    while (i < n && IsDigit(text[i])) ++i;
  }
  return i;
}

}  // namespace kx
