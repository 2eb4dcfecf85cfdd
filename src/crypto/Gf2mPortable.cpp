// The binary-field operation tables on the portable backend.
#include "crypto/Gf2mPortable.h"

#include "crypto/Gf2mOps.h"

namespace kx::gf2m {

const Gf2mOps& PortableOps(Gf2mFieldId id) { return TableFor<PortableClmul>(id); }

}  // namespace kx::gf2m
