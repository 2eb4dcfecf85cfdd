// SHA-1 and SHA-256 block functions on the x86 SHA extensions, the cpuid check that enables
// them, and the dispatch pointers the contexts call. Other processors use the portable code.
#include "crypto/HashCommon.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Both 32-bit and 64-bit x86 build the SHA-extension functions. They are still only installed
// after ShaExtensionsAvailable confirms the instructions at run time.
#define KX_HAVE_SHA_NI 1
#else
// Other architectures get forwarding stubs below, so every name still links and the dispatch code
// needs no conditionals.
#define KX_HAVE_SHA_NI 0
#endif

namespace kx::hash {

#if KX_HAVE_SHA_NI

// The target attribute lets only these functions use SHA, SSE4.1 and SSSE3 intrinsics. The rest of
// the file keeps the default instruction set, so calling them is valid only after the cpuid check
// passes.
#define KX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The static local runs the cpuid checks once, on the first call, and later calls return the
// cached answer. It tests SSSE3 (leaf 1 ECX bit 9), SSE4.1 (leaf 1 ECX bit 19) and SHA (leaf 7 EBX
// bit 29).
bool ShaExtensionsAvailable() {
  static const bool available = [] {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    // Leaf 7 has to exist before it is queried. A processor whose highest leaf is below 7 answers
    // false.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
  }();
  return available;
}

// Four SHA-1 rounds per group g (0..19); m[g % 4] holds the schedule words of the group, and the
// words of later groups are prepared on the way (msg1, xor, msg2).
#define KX_SHA1NI_GROUP(g)                                                                     \
  do {                                                                                         \
    __m128i& ein = ((g)&1) ? e1 : e0;                                                          \
    __m128i& eout = ((g)&1) ? e0 : e1;                                                         \
    if ((g) < 4)                                                                               \
      m[(g)] = _mm_shuffle_epi8(                                                               \
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * (g))), kMask);          \
    if ((g) == 0) {                                                                            \
      ein = _mm_add_epi32(ein, m[0]);                                                          \
    } else {                                                                                   \
      ein = _mm_sha1nexte_epu32(ein, m[(g) % 4]);                                              \
    }                                                                                          \
    eout = abcd;                                                                               \
    if ((g) >= 3 && (g) <= 18)                                                                 \
      m[((g) + 1) % 4] = _mm_sha1msg2_epu32(m[((g) + 1) % 4], m[(g) % 4]);                     \
    abcd = _mm_sha1rnds4_epu32(abcd, ein, (g) / 5);                                            \
    if ((g) >= 1 && (g) <= 16)                                                                 \
      m[((g) + 3) % 4] = _mm_sha1msg1_epu32(m[((g) + 3) % 4], m[(g) % 4]);                     \
    if ((g) >= 2 && (g) <= 17) m[((g) + 2) % 4] = _mm_xor_si128(m[((g) + 2) % 4], m[(g) % 4]); \
  } while (0)

// sha1rnds4 wants A in the highest lane of abcd, and sha1nexte works on the top lane of an E
// register. e0 and e1 alternate: each group adds the schedule words to its input E, and it saves
// abcd into the other register before the rounds as the next group's E source.
KX_SHA_TARGET void Sha1BlocksShaNi(std::uint32_t* state, const std::uint8_t* data,
                                   std::size_t blocks) {
  // Reverses all 16 bytes of each load. This turns the big-endian words into native order and also
  // puts W0 in the highest lane, matching abcd.
  const __m128i kMask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  // E goes into lane 3, the lane that sha1nexte and the plain add of group 0 work on.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i e1 = _mm_setzero_si128();
  __m128i m[4];
  // Each pass hashes one 64-byte block. With blocks == 0 the state is loaded and stored back
  // unchanged.
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e0;
    // Groups 0-3 load the block, and each later group's words are built from earlier groups: msg1
    // three groups ahead, xor two ahead, msg2 one ahead. The groups must run in this order. The
    // function index g / 5 gives 20 rounds per stage, so groups 0-4 use 0 and groups 15-19 use 3.
    KX_SHA1NI_GROUP(0);
    KX_SHA1NI_GROUP(1);
    KX_SHA1NI_GROUP(2);
    KX_SHA1NI_GROUP(3);
    KX_SHA1NI_GROUP(4);
    KX_SHA1NI_GROUP(5);
    KX_SHA1NI_GROUP(6);
    KX_SHA1NI_GROUP(7);
    KX_SHA1NI_GROUP(8);
    KX_SHA1NI_GROUP(9);
    KX_SHA1NI_GROUP(10);
    KX_SHA1NI_GROUP(11);
    KX_SHA1NI_GROUP(12);
    KX_SHA1NI_GROUP(13);
    KX_SHA1NI_GROUP(14);
    KX_SHA1NI_GROUP(15);
    KX_SHA1NI_GROUP(16);
    KX_SHA1NI_GROUP(17);
    KX_SHA1NI_GROUP(18);
    KX_SHA1NI_GROUP(19);
    // After group 19, e0 holds A from four rounds before the end. sha1nexte rotates it left by 30,
    // which is the final E, and adds the saved E as the feed-forward.
    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  // Shuffle 0x1B reverses the lanes back, so state[0] receives A. E comes from lane 3 of e0.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

// Four SHA-256 rounds per group g (0..15), two sha256rnds2 each; m[g % 4] holds the group's
// schedule words, and the words of later groups are prepared on the way (msg1, msg2).
#define KX_SHA256NI_GROUP(g)                                                                       \
  do {                                                                                             \
    if ((g) < 4)                                                                                   \
      m[(g)] = _mm_shuffle_epi8(                                                                   \
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * (g))), kMask);              \
    __m128i msg = _mm_add_epi32(                                                                   \
        m[(g) % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256Constants + 4 * (g)))); \
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                           \
    if ((g) >= 3 && (g) <= 14) {                                                                   \
      const __m128i t = _mm_alignr_epi8(m[(g) % 4], m[((g) + 3) % 4], 4);                          \
      m[((g) + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[((g) + 1) % 4], t), m[(g) % 4]);     \
    }                                                                                              \
    msg = _mm_shuffle_epi32(msg, 0x0E);                                                            \
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);                                           \
    if ((g) >= 1 && (g) <= 12)                                                                     \
      m[((g) + 3) % 4] = _mm_sha256msg1_epu32(m[((g) + 3) % 4], m[(g) % 4]);                       \
  } while (0)

// sha256rnds2 keeps the state as two registers, ABEF and CDGH, with A and C in the highest lanes.
// The entry shuffles build them from state[0..7], and the exit shuffles undo this.
KX_SHA_TARGET void Sha256BlocksShaNi(std::uint32_t* state, const std::uint8_t* data,
                                     std::size_t blocks) {
  // Swaps bytes within each 32-bit word only, so the word order stays. This differs from the SHA-1
  // mask, because here W0 belongs in the lowest lane.
  const __m128i kMask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // t holds B, A, D, C and state1 holds H, G, F, E, lowest lane first. The next two lines
  // interleave them.
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i state1 =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(t, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, t, 0xF0);       // CDGH
  __m128i m[4];
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abefSaved = state0;
    const __m128i cdghSaved = state1;
    // Each group adds its four constants from kSha256Constants + 4g, and _mm_load_si128 requires
    // that table to be 16-byte aligned. It runs two sha256rnds2 of two rounds each, updating
    // state1 and then state0. A group's words are started with msg1 three groups earlier and
    // finished with msg2 one group earlier, so the order is fixed.
    KX_SHA256NI_GROUP(0);
    KX_SHA256NI_GROUP(1);
    KX_SHA256NI_GROUP(2);
    KX_SHA256NI_GROUP(3);
    KX_SHA256NI_GROUP(4);
    KX_SHA256NI_GROUP(5);
    KX_SHA256NI_GROUP(6);
    KX_SHA256NI_GROUP(7);
    KX_SHA256NI_GROUP(8);
    KX_SHA256NI_GROUP(9);
    KX_SHA256NI_GROUP(10);
    KX_SHA256NI_GROUP(11);
    KX_SHA256NI_GROUP(12);
    KX_SHA256NI_GROUP(13);
    KX_SHA256NI_GROUP(14);
    KX_SHA256NI_GROUP(15);
    // Feed-forward: the block's result is added to the state it started from, lane by lane.
    state0 = _mm_add_epi32(state0, abefSaved);
    state1 = _mm_add_epi32(state1, cdghSaved);
  }
  t = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);   // DCHG
  state0 = _mm_blend_epi16(t, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, t, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

#undef KX_SHA1NI_GROUP
#undef KX_SHA256NI_GROUP

#else  // no x86

// Non-x86 builds always report the extensions as unavailable. The block functions forward to the
// portable code.
bool ShaExtensionsAvailable() { return false; }
void Sha1BlocksShaNi(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  Sha1BlocksPortable(state, data, blocks);
}
void Sha256BlocksShaNi(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  Sha256BlocksPortable(state, data, blocks);
}

#endif

// Sets both pointers together, so SHA-1 and SHA-256 always use the same implementation. enable =
// false forces the portable code even on a capable processor. The return value tells whether the
// extensions are now in use.
bool UseShaExtensions(bool enable) {
  const bool use = enable && ShaExtensionsAvailable();
  sha1Blocks = use ? Sha1BlocksShaNi : Sha1BlocksPortable;
  sha256Blocks = use ? Sha256BlocksShaNi : Sha256BlocksPortable;
  return use;
}

namespace {

// The first call chooses: the SHA instructions when the processor has them. The pointers are
// constant-initialised, so hashing from other static constructors is safe.
void Sha1BlocksFirst(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  // Reassigns both pointers and then calls through the new one, so this first call is hashed too.
  // Later calls bypass this function, and the first SHA-1 call also decides SHA-256.
  UseShaExtensions(true);
  sha1Blocks(state, data, blocks);
}
void Sha256BlocksFirst(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  UseShaExtensions(true);
  sha256Blocks(state, data, blocks);
}

}  // namespace

// Both pointers start at the First functions. Calling UseShaExtensions before any hashing
// overrides that choice, and the First functions are then never reached.
BlockFunction32 sha1Blocks = Sha1BlocksFirst;
BlockFunction32 sha256Blocks = Sha256BlocksFirst;

}  // namespace kx::hash
