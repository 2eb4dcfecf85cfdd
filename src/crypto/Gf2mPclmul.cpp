// The binary-field operation tables on PCLMULQDQ. Everything in this file is compiled for the
// instruction; the field classes call it only when HasPclmul() is true.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// GCC takes the target for everything after the pragma; clang needs it as an attribute on each
// function declared until the matching pop.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("pclmul,sse4.1"))), apply_to = function)
#else
#pragma GCC target("pclmul,sse4.1")
#endif

#include "crypto/Gf2mOps.h"
#include "crypto/Gf2mPclmul.h"

namespace kx::gf2m {

const Gf2mOps& PclmulOps(Gf2mFieldId id) { return TableFor<PclmulClmul>(id); }

}  // namespace kx::gf2m

#if defined(__clang__)
#pragma clang attribute pop
#endif
