// Table-driven instruction cases: a tiny program, the stack it leaves (from the stack base,
// deepest first) and the P-code error that stops it (0: it runs to its end).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/ProgramFixture.h"

namespace kx::test {

// A typed stack value: size in bytes and its bits.
struct Item {
  int size;
  std::uint64_t bits;
  bool any = false;  // any value: a frame end word, which depends on the code length
};
inline Item B(std::uint8_t v) { return {1, v}; }
inline Item I(std::int16_t v) { return {2, static_cast<std::uint16_t>(v)}; }
inline Item L(std::int32_t v) { return {4, static_cast<std::uint32_t>(v)}; }
inline Item Q(std::int64_t v) { return {8, static_cast<std::uint64_t>(v)}; }
inline Item AnyL() { return {4, 0, true}; }

inline std::vector<std::uint8_t> Bytes(const std::vector<Item>& items) {
  std::vector<std::uint8_t> out;
  for (const Item& item : items)
    for (int i = item.size - 1; i >= 0; --i)
      out.push_back(static_cast<std::uint8_t>(item.bits >> (8 * i)));
  return out;
}

// Assembly that pushes the value: PUSHI, PUSHL, or two PUSHLs for 8 bytes.
inline std::string Push(const Item& item) {
  switch (item.size) {
    case 1:
      return " PUSHB " + std::to_string(item.bits) + "\n";
    case 2:
      return " PUSHI " + std::to_string(item.bits) + "\n";
    case 4:
      return " PUSHL " + std::to_string(item.bits) + "\n";
    default:
      return " PUSHL " + std::to_string(item.bits >> 32) + "\n PUSHL " +
             std::to_string(item.bits & 0xFFFFFFFFu) + "\n";
  }
}

struct Case {
  std::string name;
  std::string code;         // ends with END unless an error stops it first
  std::vector<Item> stack;  // left between the stack base and SP
  int error = 0;            // P-code error that stops the program
  bool checking = true;     // overflow checking
};
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Compares the stack with the items, any-valued items matching whatever bytes they cover.
inline void ExpectStack(const std::vector<std::uint8_t>& stack, const std::vector<Item>& items) {
  std::vector<std::uint8_t> expected = Bytes(items);
  ASSERT_EQ(stack.size(), expected.size());
  std::size_t at = 0;
  for (const Item& item : items) {
    if (item.any)
      std::copy(stack.begin() + at, stack.begin() + at + item.size, expected.begin() + at);
    at += item.size;
  }
  EXPECT_EQ(stack, expected);
}

// Runs the case through both interpreter loops, the budgeted one and the production Run();
// the fatal message names the error. Run() with every block translated leaves what the plain
// loop leaves.
inline void RunCase(const Case& c) {
  for (const bool production : {false, true}) {
    SCOPED_TRACE(production ? "Run" : "RunFor");
    auto m = LoadProgram(c.code);
    m->overflowChecking = c.checking;
    const RunOutcome r = production ? RunProduction(*m) : RunProgram(*m);
    if (c.error == 0) {
      EXPECT_TRUE(r.ended) << r.fatal;
    } else {
      EXPECT_EQ(r.fatal.rfind("PCode error " + std::to_string(c.error) + " at PC=", 0), 0u)
          << r.fatal;
      EXPECT_EQ(m->SysByte(sys::kPCodeError), c.error);
    }
    ExpectStack(StackBytes(*m), c.stack);
  }
  ExpectTranslatedLikePlain(c.code, [&](TestMachine& m) { m.overflowChecking = c.checking; });
}

}  // namespace kx::test
