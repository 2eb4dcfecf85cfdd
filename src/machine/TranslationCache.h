// Pre-decoded register-form blocks for the hot loops of a running program.
//
// When the interpreter (Run, not RunFor) starts or takes a backward jump, it hands the PC to
// this cache. A target reached often is translated: the straight run of instructions starting there
// becomes an array of decoded operations in register form, with loads and constants as operands
// of the arithmetic, compares fused with the jump that tests them, and stores into the frame
// folded into the operation that computes the value.
//
// What a program sees stays what the plain loop does:
// - every operation writes the stack bytes the plain instructions it covers would have written
//   (the values left above SP included); a load or constant not yet consumed is written when
//   its consumer runs, or when the block leaves;
// - a block runs only when a guard at its entry holds: its stack window lies above the code,
//   above the frame end value and within the stack limit, every frame slot it touches lies in
//   memory below that window, and nothing it writes meets the frame end word or the cursor
//   variables; then the frame check and the cursor mirror would find nothing after any of its
//   instructions;
// - an operation that would raise an error or meet anything unusual (overflow, a bound, an
//   address it may not touch) instead leaves the exact state at the start of that instruction
//   and returns; the plain loop then runs the instruction itself, so errors, PCs, stacks and
//   error handlers are the plain ones;
// - a block's code bytes are compared with the bytes it was translated from whenever the
//   plain loop enters the cache, because plain instructions and services may have written
//   them; translated operations themselves never write below the code length.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kx {

class TerminalMachine;

class TranslationCache {
 public:
  explicit TranslationCache(TerminalMachine& machine);
  ~TranslationCache();
  TranslationCache(const TranslationCache&) = delete;
  TranslationCache& operator=(const TranslationCache&) = delete;

  // Runs translated blocks from pc (a jump target the plain loop just reached) with the given
  // SP, FP and the frame end value the plain loop compares SP with, and leaves in them where
  // the plain loop goes on (all unchanged when nothing ran). Translated ENTER and RET change
  // FP and the frame end value as the plain instructions and the frame check after them do.
  void Run(std::uint32_t& pc, std::uint32_t& sp, std::uint32_t& fp, std::uint32_t& frameEnd);
  // False at a PC whose instructions were found not worth translating: the interpreter then
  // skips the call to Run there, which would return at once. Skipping Run is always safe (the
  // plain loop runs every instruction), so a mark that outlives a change of the code only
  // costs speed.
  [[gnu::always_inline]] bool MayRun(std::uint32_t pc) const {
    return pc >= untranslatable_.size() || untranslatable_[pc] == 0;
  }
  // Drops every translation.
  void Clear();
  // Blocks translated and kept (for tests).
  std::size_t BlockCount() const;

  // Entries at a PC before it is translated (1: at the first; tests use it to translate
  // everything they run).
  static constexpr std::uint8_t kHotThreshold = 8;
  std::uint8_t hotThreshold = kHotThreshold;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  // Per PC: 1 where Run found nothing to translate (see MayRun).
  std::vector<std::uint8_t> untranslatable_;
};

}  // namespace kx
