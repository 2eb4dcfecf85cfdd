// Differential fuzz target: each input program runs on the plain loop (RunFor with a budget)
// and, when that ends within the budget, again through Run() with every PC it reaches
// translated at once (TranslationCache). Any difference in outcome, registers or memory
// aborts.
//
// Input: its first byte chooses the form. Even: the rest is a machine image as MachineFuzz
// reads it (MachineImage.h). Odd: the rest is the body of a counted loop in a frame of 32
// bytes of locals, run 40 times: ENTER 32; body; LDL.FS 12; INCL; STL.FS 12; LDL.FS 12;
// PUSHL 40; CMPL; JGE end; JMP body; end: END. The second form puts arbitrary instructions
// into hot loops, where the translations are.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "MachineImage.h"
#include "base/Exceptions.h"
#include "machine/ImageLoader.h"
#include "machine/Opcodes.h"
#include "machine/RandomGenerator.h"
#include "machine/TranslationCache.h"

namespace {

class FuzzMachine : public kx::ResourceTerminalMachine {};

// Appends the opcode of mnemonic, with the escape byte before a two-byte opcode, and then
// its operand bytes. A short frame form is named with its frame offset.
void Emit(std::vector<std::uint8_t>& code, std::string_view mnemonic,
          std::initializer_list<std::uint8_t> operands = {}, int frameOffset = 0) {
  int op = kx::FindOpcode(mnemonic);
  if (kx::kOpcodes[op].layout == kx::OperandLayout::Frame) {
    while (kx::FrameShortOffset(op) != frameOffset) ++op;
  }
  if (op >= 0x100) code.push_back(static_cast<std::uint8_t>(kx::kEscapeByte));
  code.push_back(static_cast<std::uint8_t>(op));
  code.insert(code.end(), operands);
}

// The raw image input (code length, code, data) for a loop around the body.
std::vector<std::uint8_t> LoopProgram(const std::uint8_t* body, std::size_t size) {
  size = std::min<std::size_t>(size, 0x1000);
  std::vector<std::uint8_t> code;
  Emit(code, "ENTER", {0x00, 0x20});
  const auto loop = static_cast<std::uint32_t>(code.size());
  code.insert(code.end(), body, body + size);
  Emit(code, "LDL.FS", {}, 12);
  Emit(code, "INCL");
  Emit(code, "STL.FS", {}, 12);
  Emit(code, "LDL.FS", {}, 12);
  Emit(code, "PUSHL", {0x00, 0x00, 0x00, 0x28});
  Emit(code, "CMPL");
  Emit(code, "JGE", {0x05});  // over the JMP to the END
  Emit(code, "JMP",
       {static_cast<std::uint8_t>(loop >> 24), static_cast<std::uint8_t>(loop >> 16),
        static_cast<std::uint8_t>(loop >> 8), static_cast<std::uint8_t>(loop)});
  Emit(code, "END");
  std::vector<std::uint8_t> raw = {static_cast<std::uint8_t>(code.size()),
                                   static_cast<std::uint8_t>(code.size() >> 8)};
  raw.insert(raw.end(), code.begin(), code.end());
  return raw;
}

struct Outcome {
  std::string how;  // "end", "budget", or the exception's text
  std::uint32_t pc = 0, sp = 0, fp = 0;
  bool inHandler = false;
};

template <typename F>
Outcome Run(FuzzMachine& m, F&& run) {
  Outcome o;
  static const std::uint8_t kSeed[1] = {0};
  kx::RandomGenerator::Instance().Seed(kSeed, sizeof kSeed);
  try {
    o.how = run() ? "end" : "budget";
  } catch (const kx::FatalError& e) {
    o.how = std::string("fatal: ") + e.what();
  } catch (const kx::FileException& e) {
    o.how = "file " + std::to_string(e.code());
  } catch (const kx::ExecutionException& e) {
    o.how = "execution " + std::to_string(e.state());
  } catch (const std::bad_alloc&) {
    o.how = "memory";
  } catch (const std::exception& e) {
    o.how = std::string("exception: ") + e.what();
  }
  o.pc = m.pc;
  o.sp = m.sp;
  o.fp = m.fp;
  o.inHandler = m.inHandler;
  return o;
}

bool Load(FuzzMachine& m, const kx::Bundle& image) {
  kx::BundleResources resources(image);
  try {
    m.LoadImage(resources);
    if (m.MemorySize() > (16u << 20)) return false;
    m.Reset(false);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

[[noreturn]] void Differ(const char* what, const Outcome& p, const Outcome& f) {
  std::fprintf(stderr,
               "translated run differs in %s\nplain: %s pc=%X sp=%X fp=%X\n"
               "translated: %s pc=%X sp=%X fp=%X\n",
               what, p.how.c_str(), p.pc, p.sp, p.fp, f.how.c_str(), f.pc, f.sp, f.fp);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const kx::Bundle image =
      (data[0] & 1) != 0 ? [&] {
        const std::vector<std::uint8_t> raw = LoopProgram(data + 1, size - 1);
        return kx::fuzz::ImageFrom(raw.data(), raw.size());
      }()
                         : kx::fuzz::ImageFrom(data + 1, size - 1);
  FuzzMachine plain;
  if (!Load(plain, image)) return 0;
  const Outcome p = Run(plain, [&] { return plain.RunFor(20000); });
  if (p.how == "budget") return 0;

  FuzzMachine fast;
  if (!Load(fast, image)) Differ("loading", p, p);
  fast.translations = std::make_unique<kx::TranslationCache>(fast);
  fast.translations->hotThreshold = 1;
  const Outcome f = Run(fast, [&] {
    fast.Run();
    return true;
  });
  if (p.how != f.how) Differ("outcome", p, f);
  if (p.pc != f.pc || p.sp != f.sp || p.fp != f.fp || p.inHandler != f.inHandler)
    Differ("registers", p, f);
  if (plain.MemorySize() != fast.MemorySize() ||
      std::memcmp(plain.Memory(), fast.Memory(), plain.MemorySize()) != 0)
    Differ("memory", p, f);
  return 0;
}
