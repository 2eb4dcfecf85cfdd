// Static stack-depth analysis of assembled code, for the assembler's report.
#pragma once

#include <cstdint>
#include <optional>

#include "image/Bundle.h"

namespace kx {

// Net stack effect in bytes of the instruction at `at` in `code`, when it is fixed by the
// instruction alone.
std::optional<std::int32_t> StackEffect(const Bytes& code, std::uint32_t at, int op);

// The deepest stack (bytes above the stack base) any path from the entry can reach, following
// jumps, calls and jump tables; empty when a path has an unknown effect (system calls, card
// commands, string results) or its depth keeps growing.
std::optional<std::uint32_t> AnalyzeStackDepth(const Bytes& code, std::uint32_t entry);

}  // namespace kx
