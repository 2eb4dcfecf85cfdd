// The binary-field operation tables on PCLMULQDQ. Everything in this file is compiled for the
// instruction; the field classes call it only when HasPclmul() is true.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#pragma GCC target("pclmul,sse4.1")

#include "crypto/Gf2mOps.h"
#include "crypto/Gf2mPclmul.h"

namespace kx::gf2m {

const Gf2mOps& PclmulOps(Gf2mFieldId id) { return TableFor<PclmulClmul>(id); }

}  // namespace kx::gf2m
