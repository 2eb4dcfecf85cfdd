// Builds small test programs line by line: pushes of string references and values, then
// instructions, END, and the constant bytes the references point to.
//
//   ProgramBuilder p;
//   p.I(0).Str("123456789").Call(0, 106);   // CRC over a constant string
//   auto m = LoadProgram(p.Source());
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kx::test {

inline constexpr std::uint32_t kVar = 0x2100;    // a dynamic string variable (RAM)
inline constexpr std::uint32_t kFixed = 0x2200;  // a fixed-length string buffer

inline std::string Hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

class ProgramBuilder {
 public:
  // A fixed-length reference to the bytes.
  ProgramBuilder& Str(const std::string& bytes) {
    const std::string label = "k" + std::to_string(pool_count_++);
    code_ += " PUSHI " + std::to_string(bytes.size()) + "\n PUSHL " + label + "\n";
    pool_ += label + ":\n";
    for (unsigned char c : bytes) pool_ += " .byte " + std::to_string(c) + "\n";
    return *this;
  }
  // A reference to the dynamic string variable at the address.
  ProgramBuilder& Var(std::uint32_t a = kVar) { return Op("LDS.G " + Hex(a)); }
  // A reference with any length word.
  ProgramBuilder& Ref(std::uint16_t kind, std::uint32_t a) { return I(kind).L(a); }
  ProgramBuilder& Fixed(std::uint32_t length, std::uint32_t a = kFixed) {
    return Op("PUSHI " + std::to_string(length)).Op("PUSHL " + Hex(a));
  }
  ProgramBuilder& I(int v) { return Op("PUSHI " + std::to_string(static_cast<std::int16_t>(v))); }
  ProgramBuilder& L(std::uint32_t v) { return Op("PUSHL " + Hex(v)); }
  ProgramBuilder& Q(std::uint64_t v) {
    return L(static_cast<std::uint32_t>(v >> 32)).L(static_cast<std::uint32_t>(v));
  }
  ProgramBuilder& B(int v) { return Op("PUSHB " + std::to_string(v)); }
  // Function `function` of library `library`.
  ProgramBuilder& Call(int library, int function) {
    return Op("SYSCALL " + std::to_string(0xC0 + library) + ", " + std::to_string(function));
  }
  ProgramBuilder& Op(const std::string& line) {
    code_ += " " + line + "\n";
    return *this;
  }
  std::string Source() const { return code_ + " END\n" + pool_; }

 private:
  std::string code_;
  std::string pool_;
  int pool_count_ = 0;
};

}  // namespace kx::test
