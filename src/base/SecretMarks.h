// Secrets in memory: wiping them when their owner dies, and marks for the constant-time check
// (scripts/ct-check.sh): in a build with KX_CTGRIND, secret bytes are marked undefined for
// Valgrind's memcheck, which then reports every branch and memory address that depends on them; a
// value that is public by design (a result handed out, the outcome of a constant-time comparison)
// is marked defined again where it leaves the constant-time code. In every other build the marks
// compile to nothing.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(KX_CTGRIND)
#include <valgrind/memcheck.h>
#endif

namespace kx {

inline void MarkSecret([[maybe_unused]] const void* bytes, [[maybe_unused]] std::size_t length) {
#if defined(KX_CTGRIND)
  VALGRIND_MAKE_MEM_UNDEFINED(bytes, length);
#endif
}

inline void MarkPublic([[maybe_unused]] const void* bytes, [[maybe_unused]] std::size_t length) {
#if defined(KX_CTGRIND)
  VALGRIND_MAKE_MEM_DEFINED(bytes, length);
#endif
}

// Overwrites secret bytes with zeros in a way the compiler keeps (a plain memset before the
// memory dies may be removed as a dead store): for key schedules and state in destructors.
inline void WipeSecret(void* bytes, std::size_t length) { ::explicit_bzero(bytes, length); }

// The value, declared public: for a flag or count computed in constant time from secrets.
template <class T>
T Declassify(T value) {
  MarkPublic(&value, sizeof value);
  return value;
}

}  // namespace kx
