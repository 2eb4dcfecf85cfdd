// Translation of hot straight-line code into register-form operations, and their execution.
// The header explains what stays identical to the plain loop and why.

#include "machine/TranslationCache.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"
#include "machine/Machine.h"
#include "machine/Opcodes.h"
#include "machine/SystemArea.h"

namespace kx {

namespace {

// Where the value of an item of the symbolic stack is: a constant, the bytes at FP + offset
// (not yet written to the stack), or the stack bytes themselves.
enum class Src : std::uint8_t { Const, Frame, Slot };

// An item of the symbolic stack: `size` bytes at `slot`, an offset from the SP at block entry.
struct Item {
  std::int32_t slot = 0;
  std::uint8_t size = 0;
  Src src = Src::Slot;
  std::int32_t value = 0;  // the constant, or the frame offset
};

struct Op;

struct Context {
  std::uint8_t* mem = nullptr;
  std::uint8_t* stack = nullptr;  // mem + base
  std::uint8_t* frame = nullptr;  // mem + FP
  std::int64_t fp = 0;            // FP, changed by ENTER and RET
  std::uint32_t frameEnd = 0;     // the frame end value the plain loop compares SP with
  std::int64_t entryFp = 0;       // FP and frame end value at block entry
  std::uint32_t entryFrameEnd = 0;
  std::uint64_t limit = 0;  // the stack limit
  std::uint32_t base = 0;   // SP at block entry
  std::uint64_t size = 0;
  std::uint64_t codeLength = 0;
  std::uint64_t cursor = 0;
  std::uint64_t windowLo = 0;  // the block's stack window, absolute
  std::uint64_t windowHi = 0;
  const Item* flush = nullptr;
  const std::int64_t* tables = nullptr;
  const std::int32_t* tableOps = nullptr;
  const Op* ops = nullptr;
  std::uint32_t exitPc = 0;
  std::uint32_t exitSp = 0;
  bool deopt = false;
};

struct Op;
using Fn = const Op* (*)(Context&, const Op*);

// One decoded operation. Operands a and b hold a constant, a frame offset or a slot offset as
// their source says; d is the slot of the first operand (and of the result); f the frame offset
// of a folded store. pc, sp and the flush list give the state at the start of the instruction
// where the plain loop resumes (for exits: the target).
struct Op {
  Fn fn = nullptr;
  std::int32_t a = 0;
  std::int32_t b = 0;
  std::int32_t d = 0;
  std::int32_t f = 0;
  std::uint32_t pc = 0;
  std::int32_t sp = 0;
  std::uint32_t flushFirst = 0;
  std::uint32_t flushCount = 0;
  std::uint32_t exitIndex = 0;  // taken jumps: the exit operation
  bool entryFrame = true;       // FP is the one at block entry
  const Op* target = nullptr;   // resolved exitIndex, or the block start for a closed loop
};

struct Block;

// Runs the next operation of the straight path as a tail call. Taken jumps return their target
// to the dispatch loop instead, so that a loop never nests calls even where the compiler
// keeps the calls (the depth is at most the length of one block).
[[gnu::always_inline]] inline const Op* Next(Context& c, const Op* op);

template <typename T>
[[gnu::always_inline]] inline T LoadBe(const std::uint8_t* p) {
  if constexpr (sizeof(T) == 2)
    return static_cast<T>(be::Load16(p));
  else
    return static_cast<T>(be::Load32(p));
}
template <typename T>
[[gnu::always_inline]] inline void StoreBe(std::uint8_t* p, T v) {
  if constexpr (sizeof(T) == 2)
    be::Store16(p, static_cast<std::uint16_t>(v));
  else
    be::Store32(p, static_cast<std::uint32_t>(v));
}

template <Src K, typename T>
[[gnu::always_inline]] inline T Get(const Context& c, std::int32_t v) {
  if constexpr (K == Src::Const)
    return static_cast<T>(v);
  else if constexpr (K == Src::Frame)
    return LoadBe<T>(c.frame + v);
  else
    return LoadBe<T>(c.stack + v);
}

[[gnu::always_inline]] inline const Op* Next(Context& c, const Op* op) { return op->fn(c, op); }

// The opcode number of a mnemonic, read from the opcode table when the translator is
// compiled; a name the table does not have fails to build.
consteval int Opcode(std::string_view mnemonic) {
  for (int op = 0; op < kOpcodeCount; ++op) {
    if (kOpcodes[op].mnemonic != nullptr && std::string_view(kOpcodes[op].mnemonic) == mnemonic)
      return op;
  }
  throw "no such mnemonic";
}
// True when op is a member of the family named by mnemonic (the short frame forms).
inline bool IsFamily(int op, std::string_view mnemonic) {
  return kOpcodes[op].mnemonic != nullptr && std::string_view(kOpcodes[op].mnemonic) == mnemonic;
}

[[gnu::always_inline]] inline bool Overlaps(std::uint64_t a, std::uint64_t n, std::uint64_t b,
                                            std::uint64_t m) {
  return a < b + m && b < a + n;
}

// Writes the pending items of the flush list into the stack.
inline void Flush(Context& c, const Op* op) {
  for (std::uint32_t i = 0; i < op->flushCount; ++i) {
    const Item& item = c.flush[op->flushFirst + i];
    std::uint8_t* to = c.stack + item.slot;
    if (item.src == Src::Const) {
      if (item.size == 2)
        StoreBe<std::int16_t>(to, static_cast<std::int16_t>(item.value));
      else
        StoreBe<std::int32_t>(to, item.value);
    } else if (item.src == Src::Frame) {
      if (item.size == 2)
        StoreBe<std::uint16_t>(to, LoadBe<std::uint16_t>(c.frame + item.value));
      else
        StoreBe<std::uint32_t>(to, LoadBe<std::uint32_t>(c.frame + item.value));
    }
  }
}

[[gnu::noinline]] const Op* Leave(Context& c, const Op* op, bool deopt) {
  Flush(c, op);
  c.exitPc = op->pc;
  c.exitSp = c.base + static_cast<std::uint32_t>(op->sp);
  c.deopt = deopt;
  return nullptr;
}
[[gnu::cold, gnu::noinline]] const Op* Deopt(Context& c, const Op* op) {
  return Leave(c, op, true);
}
const Op* Exit(Context& c, const Op* op) {
  if (op->target != nullptr) return op->target;
  return Leave(c, op, false);
}
const Op* Materialize(Context& c, const Op* op) {
  Flush(c, op);
  return Next(c, op + 1);
}

// ---- Arithmetic ---------------------------------------------------------------------------------
// The operations: the result through r, true on overflow (reported by the plain loop).
constexpr auto AddO = [](auto x, auto y, auto* r) { return __builtin_add_overflow(x, y, r); };
constexpr auto SubO = [](auto x, auto y, auto* r) { return __builtin_sub_overflow(x, y, r); };
constexpr auto MulO = [](auto x, auto y, auto* r) { return __builtin_mul_overflow(x, y, r); };
constexpr auto AndO = [](auto x, auto y, auto* r) { return (*r = x & y), false; };
constexpr auto OrO = [](auto x, auto y, auto* r) { return (*r = x | y), false; };
constexpr auto XorO = [](auto x, auto y, auto* r) { return (*r = x ^ y), false; };

// x, y -> x op y at slot d; y stays above it as the plain instructions leave it.
template <class O, typename T, Src A, Src B, bool kStore>
const Op* Binary(Context& c, const Op* op) {
  const T x = Get<A, T>(c, op->a);
  const T y = Get<B, T>(c, op->b);
  T r;
  if (O{}(x, y, &r)) [[unlikely]]
    return Deopt(c, op);
  std::uint8_t* s = c.stack + op->d;
  StoreBe<T>(s, r);
  if constexpr (B != Src::Slot) StoreBe<T>(s + sizeof(T), y);
  if constexpr (kStore) StoreBe<T>(c.frame + op->f, r);
  return Next(c, op + 1);
}

struct IncO {
  template <typename From, typename To>
  static bool F(From x, To* r) {
    *r = static_cast<To>(static_cast<std::make_unsigned_t<From>>(x) + 1u);
    return x == std::numeric_limits<From>::max();
  }
};
struct NarrowO {
  template <typename From, typename To>
  static bool F(From x, To* r) {
    *r = static_cast<To>(x);
    return x < std::numeric_limits<To>::min() || x > std::numeric_limits<To>::max();
  }
};
struct WidenO {
  template <typename From, typename To>
  static bool F(From x, To* r) {
    *r = static_cast<To>(x);
    return false;
  }
};

// v -> op v at slot d (a narrower result leaves the rest of v's bytes above it)
template <class O, typename From, typename To, Src A, bool kStore>
const Op* Unary(Context& c, const Op* op) {
  const From x = Get<A, From>(c, op->a);
  To r;
  if (O::template F<From, To>(x, &r)) [[unlikely]]
    return Deopt(c, op);
  std::uint8_t* s = c.stack + op->d;
  if constexpr (A != Src::Slot && sizeof(From) > sizeof(To)) StoreBe<From>(s, x);
  StoreBe<To>(s, r);
  if constexpr (kStore) StoreBe<To>(c.frame + op->f, r);
  return Next(c, op + 1);
}

// v ->  to FP + f
template <typename T, Src A>
const Op* StoreFrame(Context& c, const Op* op) {
  const T v = Get<A, T>(c, op->a);
  if constexpr (A != Src::Slot) StoreBe<T>(c.stack + op->d, v);
  StoreBe<T>(c.frame + op->f, v);
  return Next(c, op + 1);
}

// ---- Compares and jumps
// -------------------------------------------------------------------------- L x, L y -> I r, I 0
template <Src A, Src B>
[[gnu::always_inline]] inline void CompareLong(Context& c, const Op* op, std::int32_t x,
                                               std::int32_t y) {
  std::uint8_t* s = c.stack + op->d;
  StoreBe<std::int16_t>(s, static_cast<std::int16_t>((x > y) - (x < y)));
  StoreBe<std::int16_t>(s + 2, 0);
  if constexpr (B != Src::Slot) StoreBe<std::int32_t>(s + 4, y);
}
template <Src A, Src B>
const Op* CmpL(Context& c, const Op* op) {
  CompareLong<A, B>(c, op, Get<A, std::int32_t>(c, op->a), Get<B, std::int32_t>(c, op->b));
  return Next(c, op + 1);
}
// CMPL followed by a jump testing its result against 0: the same as testing x against y.
template <class Cond, Src A, Src B>
const Op* CmpLJump(Context& c, const Op* op) {
  const auto x = Get<A, std::int32_t>(c, op->a);
  const auto y = Get<B, std::int32_t>(c, op->b);
  CompareLong<A, B>(c, op, x, y);
  if (Cond{}(x, y)) return op->target;
  return Next(c, op + 1);
}
// I x, I y ->  jump if x cond y
template <class Cond, Src A, Src B>
const Op* JumpI(Context& c, const Op* op) {
  const auto x = Get<A, std::int16_t>(c, op->a);
  const auto y = Get<B, std::int16_t>(c, op->b);
  std::uint8_t* s = c.stack + op->d;
  if constexpr (A != Src::Slot) StoreBe<std::int16_t>(s, x);
  if constexpr (B != Src::Slot) StoreBe<std::int16_t>(s + 2, y);
  if (Cond{}(x, y)) return op->target;
  return Next(c, op + 1);
}
// I c ->  jump if (c != 0) == kNonZero
template <bool kNonZero, Src A>
const Op* JumpZ(Context& c, const Op* op) {
  const auto x = Get<A, std::int16_t>(c, op->a);
  if constexpr (A != Src::Slot) StoreBe<std::int16_t>(c.stack + op->d, x);
  if ((x != 0) == kNonZero) return op->target;
  return Next(c, op + 1);
}

// I x / L x ->  to the target a jump table picks (SWITCH: indexed from base; CASE: the binary
// search over sorted keys the plain instruction makes). The table, copied at translation:
// count, then SWITCH: base, the targets; CASE: key and target pairs; then the address after it.
// Per entry (the last for no entry), from b in tableOps: the operation where the block goes
// on, or -1 to leave for the target.
template <typename Key, bool kCase, Src A>
const Op* TableJump(Context& c, const Op* op) {
  const Key x = Get<A, Key>(c, op->a);
  if constexpr (A != Src::Slot) StoreBe<Key>(c.stack + op->d, x);
  const std::int64_t* t = c.tables + op->f;
  const std::int64_t count = t[0];
  std::int64_t entry = count;  // the entry taken; count: none (the address after the table)
  std::int64_t target = 0;
  if constexpr (!kCase) {
    using U = std::make_unsigned_t<Key>;
    const auto i = static_cast<Key>(static_cast<U>(static_cast<U>(x) - static_cast<U>(t[1])));
    if (i >= 0 && i < count) entry = i;
    target = t[2 + entry];
  } else {
    std::int64_t low = 0;
    std::int64_t high = count - 1;
    while (low <= high) {
      const std::int64_t mid = (low + high) / 2;
      const auto key = static_cast<Key>(t[1 + 2 * mid]);
      if (x < key) {
        high = mid - 1;
      } else if (x > key) {
        low = mid + 1;
      } else {
        entry = mid;
        break;
      }
    }
    target = entry == count ? t[1 + 2 * count] : t[2 + 2 * entry];
  }
  // A target translated in this block goes on there.
  const std::int32_t next = c.tableOps[op->b + entry];
  if (next >= 0) return c.ops + next;
  Flush(c, op);
  c.exitPc = static_cast<std::uint32_t>(target);
  c.exitSp = c.base + static_cast<std::uint32_t>(op->sp);
  c.deopt = false;
  return nullptr;
}

// ---- Frames
// ----------------------------------------------------------------------------------
// -> L FP, L frame end, n zero bytes; FP := start of the locals (n in a). The 8 + n bytes are
// part of the block's stack window, which the guard checked.
const Op* Enter(Context& c, const Op* op) {
  const auto n = static_cast<std::uint32_t>(op->a);
  std::uint8_t* s = c.stack + op->sp;
  StoreBe<std::uint32_t>(s, static_cast<std::uint32_t>(c.fp));
  c.fp = std::int64_t{c.base} + op->sp + 8;
  c.frameEnd = static_cast<std::uint32_t>(c.fp) + n;
  StoreBe<std::uint32_t>(s + 4, c.frameEnd);
  if (n != 0) std::memset(s + 8, 0, n);
  c.frame = s + 8;
  return Next(c, op + 1);
}

// RET from a frame this block made after a CALL it followed: the block goes on at the return
// address when the frame still holds what ENTER and CALL wrote (the saved FP and the return
// address) and the caller's frame end word is the one the block expects: a (a slot) and b (its
// frame end slot) name the caller's frame, kEntryFrame in a for the frame at block entry; f is
// the return address. Anything else is the plain RET's.
constexpr std::int32_t kEntryFrame = std::numeric_limits<std::int32_t>::min();
const Op* ReturnInline(Context& c, const Op* op) {
  const std::int64_t fp = c.fp;
  const std::uint32_t caller = be::Load32(c.mem + fp - 8);
  const bool entry = op->a == kEntryFrame;
  const std::int64_t expected = entry ? c.entryFp : std::int64_t{c.base} + op->a;
  if (caller != expected || caller < 4 || caller > c.size ||
      be::Load32(c.mem + fp - 12) != static_cast<std::uint32_t>(op->f)) [[unlikely]]
    return Deopt(c, op);
  const std::uint32_t end = be::Load32(c.mem + caller - 4);
  if (end != (entry ? c.entryFrameEnd : c.base + static_cast<std::uint32_t>(op->b))) [[unlikely]]
    return Deopt(c, op);
  c.fp = caller;
  c.frame = c.mem + caller;
  c.frameEnd = end;
  return Next(c, op + 1);
}

// frame ->  SP := FP - 12; FP := the caller's FP; next PC := the return address. A stack
// error, the end of the program (the caller's FP is 0) and a caller's frame that the frame
// check would refuse go to the plain loop.
const Op* Return(Context& c, const Op* op) {
  Flush(c, op);
  const std::int64_t fp = c.fp;
  if (fp < 12 || fp - 4 > static_cast<std::int64_t>(c.limit) ||
      static_cast<std::uint64_t>(fp) > c.size) [[unlikely]]
    return Deopt(c, op);
  const std::uint32_t caller = be::Load32(c.mem + fp - 8);
  const auto sp = static_cast<std::uint32_t>(fp - 12);
  if (caller < 4 || caller > c.size) [[unlikely]]
    return Deopt(c, op);
  const std::uint32_t end = be::Load32(c.mem + caller - 4);
  if (end < caller || end > sp) [[unlikely]]
    return Deopt(c, op);
  c.exitPc = be::Load32(c.mem + fp - 12);
  c.exitSp = sp;
  c.fp = caller;
  c.frame = c.mem + caller;
  c.frameEnd = end;
  c.deopt = false;
  return nullptr;
}

// ---- Indirect access and arrays
// ------------------------------------------------------------------
[[gnu::always_inline]] inline bool InWindow(const Context& c, std::uint64_t a, std::uint64_t n) {
  return Overlaps(a, n, c.windowLo, c.windowHi - c.windowLo);
}

// L a -> value at a
template <typename T, Src A>
const Op* LoadIndirect(Context& c, const Op* op) {
  const auto address = Get<A, std::uint32_t>(c, op->a);
  if (std::uint64_t{address} + sizeof(T) > c.size || InWindow(c, address, sizeof(T))) [[unlikely]]
    return Deopt(c, op);
  const T v = LoadBe<T>(c.mem + address);
  std::uint8_t* s = c.stack + op->d;
  if constexpr (A != Src::Slot && sizeof(T) < 4) StoreBe<std::uint32_t>(s, address);
  StoreBe<T>(s, v);
  return Next(c, op + 1);
}

// v, L a ->  v to a. Anything a plain store would report or flag (outside memory, the code, the
// frame end word, the cursor variables, this block's stack window) goes to the plain loop.
template <typename T, Src V, Src A>
const Op* StoreIndirect(Context& c, const Op* op) {
  const T v = Get<V, T>(c, op->a);
  const auto address = Get<A, std::uint32_t>(c, op->b);
  const std::uint64_t end = std::uint64_t{address} + sizeof(T);
  if (end > c.size || address < c.codeLength || InWindow(c, address, sizeof(T)) ||
      (c.fp >= 4 && Overlaps(address, sizeof(T), static_cast<std::uint64_t>(c.fp) - 4, 4)) ||
      Overlaps(address, sizeof(T), c.cursor, 4)) [[unlikely]]
    return Deopt(c, op);
  StoreBe<T>(c.mem + address, v);
  std::uint8_t* s = c.stack + op->d;
  if constexpr (V != Src::Slot) StoreBe<T>(s, v);
  if constexpr (A != Src::Slot) StoreBe<std::uint32_t>(s + sizeof(T), address);
  return Next(c, op + 1);
}

// L index, L descriptor -> L element address, for a one-dimensional array; every other case
// (more dimensions, an erased array, a bad subscript, a bad address) is the plain loop's.
// With kLoad, the LDL.X that follows too: L index, L descriptor -> L element value; when that
// load would fail, the plain loop runs both instructions.
template <Src I, Src D, bool kLoad>
const Op* ElementLong(Context& c, const Op* op) {
  using AD = ArrayDescriptor;
  const auto index = Get<I, std::int32_t>(c, op->a);
  const auto at = Get<D, std::uint32_t>(c, op->b);
  constexpr std::uint32_t kSize = AD::kBoundsOffset + AD::kBoundSize;
  if (std::uint64_t{at} + kSize > c.size || InWindow(c, at, kSize)) [[unlikely]]
    return Deopt(c, op);
  const std::uint8_t* p = c.mem + at;
  const std::uint32_t data = be::Load32(p + AD::kDataAddressOffset);
  const std::uint32_t elementSize = be::Load32(p + AD::kElementSizeOffset);
  const auto lower = static_cast<std::int32_t>(be::Load32(p + AD::kBoundsOffset));
  const auto upper =
      static_cast<std::int32_t>(be::Load32(p + AD::kBoundsOffset + AD::kUpperOffset));
  if ((p[AD::kDimensionsOffset] & 0x7F) != 1 || data == 0 || index < lower || index > upper)
      [[unlikely]]
    return Deopt(c, op);
  // Below 2^64: the offset and the element size are below 2^32.
  const auto offset = static_cast<std::uint64_t>(std::int64_t{index} - lower);
  const std::uint64_t address = data + offset * elementSize;
  if (address + elementSize > c.size) [[unlikely]]
    return Deopt(c, op);
  if constexpr (kLoad) {
    if (address + 4 > c.size || InWindow(c, address, 4)) [[unlikely]]
      return Deopt(c, op);
  }
  // The machine's last descriptor read is not kept: every instruction and service that uses
  // it reads the descriptor it needs first (TerminalMachine::ReadDescriptor).
  std::uint8_t* s = c.stack + op->d;
  if constexpr (kLoad)
    StoreBe<std::uint32_t>(s, be::Load32(c.mem + address));
  else
    StoreBe<std::uint32_t>(s, static_cast<std::uint32_t>(address));
  if constexpr (D != Src::Slot) StoreBe<std::uint32_t>(s + 4, at);
  return Next(c, op + 1);
}

// ---- Choosing the instantiation for the operands' sources
// ----------------------------------------
template <typename F>
Fn BySrc(Src s, F&& f) {
  switch (s) {
    case Src::Const:
      return f(std::integral_constant<Src, Src::Const>{});
    case Src::Frame:
      return f(std::integral_constant<Src, Src::Frame>{});
    default:
      return f(std::integral_constant<Src, Src::Slot>{});
  }
}

template <class O, typename T, bool kStore>
Fn PickBinary(Src a, Src b) {
  return BySrc(a, [&](auto A) {
    return BySrc(b, [&](auto B) -> Fn { return &Binary<O, T, A.value, B.value, kStore>; });
  });
}
template <class O, typename From, typename To, bool kStore>
Fn PickUnary(Src a) {
  return BySrc(a, [&](auto A) -> Fn { return &Unary<O, From, To, A.value, kStore>; });
}
// A translated block: its operations, the items its exits and deopts write, its guard's data.
struct Block {
  std::uint32_t start = 0;
  // The code the block was translated from: runs of bytes and where they start.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> code;
  std::vector<std::int64_t> tables;  // jump tables (TableJump)
  std::vector<std::int32_t> tableOps;
  std::vector<Op> ops;
  std::vector<Item> flush;
  std::int32_t lo = 0;  // lowest SP offset, and highest stack byte written, from entry SP
  std::int32_t hi = 0;
  bool frame = false;  // touches FP-relative bytes in [frameLo, frameHi)
  // Lowest slot reached through the frames the block makes (below lo: the caller's bytes).
  std::int32_t stackLo = std::numeric_limits<std::int32_t>::max();
  std::int32_t frameLo = 0;
  std::int32_t frameHi = 0;
  std::uint64_t epoch = 0;  // when its bytes were last compared with the memory
};

}  // namespace

// ---- Blocks and translation
// ------------------------------------------------------------------------

struct TranslationCache::Impl {
  Impl(TerminalMachine& machine, const std::uint8_t& threshold) : m(machine), hot(threshold) {}

  TerminalMachine& m;
  const std::uint8_t& hot;
  std::uint32_t codeLength = 0;
  std::uint32_t memorySize = 0;
  const std::uint8_t* memory = nullptr;
  std::vector<std::uint32_t> index;  // per PC: 0 none, 1 not translatable, else block + 2
  std::vector<std::uint8_t> hits;
  std::vector<std::unique_ptr<Block>> blocks;
  std::size_t live = 0;
  std::uint64_t epoch = 0;

  void Clear() {
    index.assign(codeLength, 0);
    hits.assign(codeLength, 0);
    blocks.clear();
    live = 0;
  }

  Block* Find(std::uint32_t pc) {
    if (pc >= codeLength) return nullptr;
    const std::uint32_t e = index[pc];
    if (e >= 2) return blocks[e - 2].get();
    if (e == 1 || ++hits[pc] < hot) return nullptr;
    hits[pc] = 0;
    std::unique_ptr<Block> block = Translate(pc);
    if (block == nullptr) {
      index[pc] = 1;
      return nullptr;
    }
    blocks.push_back(std::move(block));
    ++live;
    index[pc] = static_cast<std::uint32_t>(blocks.size() + 1);
    return blocks.back().get();
  }

  void Drop(const Block& block) {
    index[block.start] = 0;
    --live;
  }

  bool Guard(const Block& b, std::uint32_t sp, std::uint32_t fp, std::uint32_t frameEnd,
             Context& c) const {
    const std::int64_t lo = std::int64_t{sp} + b.lo;
    const std::int64_t hi = std::int64_t{sp} + b.hi;
    const std::int64_t reach = std::int64_t{sp} + std::min(b.lo, b.stackLo);
    if (lo < std::int64_t{frameEnd} || reach < std::int64_t{codeLength} ||
        hi > std::int64_t{m.stackLimit} || hi > std::int64_t{memorySize})
      return false;
    const auto low = static_cast<std::uint64_t>(lo);
    const auto high = static_cast<std::uint64_t>(hi);
    if (Overlaps(static_cast<std::uint64_t>(reach), high - static_cast<std::uint64_t>(reach),
                 c.cursor, 4))
      return false;
    if (b.frame) {
      const std::int64_t flo = std::int64_t{fp} + b.frameLo;
      const std::int64_t fhi = std::int64_t{fp} + b.frameHi;
      if (flo < std::int64_t{codeLength} || fhi > lo) return false;
      if (Overlaps(static_cast<std::uint64_t>(flo), static_cast<std::uint64_t>(fhi - flo), c.cursor,
                   4))
        return false;
    }
    c.windowLo = low;
    c.windowHi = high;
    return true;
  }

  std::unique_ptr<Block> Translate(std::uint32_t start);
};

namespace {

// Builds one block: walks the instructions from the start with a symbolic stack.
class Builder {
 public:
  Builder(Block& block, const std::uint8_t* memory, std::uint32_t codeLength, bool everything)
      : b_(block), mem_(memory), codeLength_(codeLength), everything_(everything) {}

  // Translates; false when not even the first instruction could be.
  bool Run();

 private:
  // Instructions translated per block, over all the paths after its jump tables.
  static constexpr int kMaxInstructions = 1024;
  // A table target starts a path of its own only with this much left.
  static constexpr int kMinPathBudget = 32;
  static constexpr int kMinStuckRun = 8;

  std::uint16_t Word(std::uint32_t at) const { return be::Load16(mem_ + at); }
  std::uint32_t Long(std::uint32_t at) const { return be::Load32(mem_ + at); }

  void Push(std::uint8_t size, Src src, std::int32_t value) {
    stack_.push_back(Item{sp_, size, src, value});
    sp_ += size;
    if (sp_ > b_.hi) b_.hi = sp_;
  }
  // The top item of `size` bytes; items below the block's entry SP are read from the stack.
  // Never below the locals of a frame the block made.
  bool CanPop(std::uint8_t size) const {
    return sp_ - size >= floor_ && (stack_.empty() || stack_.back().size == size);
  }
  // The top item of `top` bytes and the one below it of `below` bytes, both above the floor.
  bool CanPopPair(std::uint8_t top, std::uint8_t below) const {
    return CanPop(top) && sp_ - top - below >= floor_ &&
           (stack_.size() < 2 || stack_[stack_.size() - 2].size == below);
  }
  Item Pop(std::uint8_t size) {
    sp_ -= size;
    if (sp_ < b_.lo) b_.lo = sp_;
    if (stack_.empty()) return Item{sp_, size, Src::Slot, sp_};
    const Item item = stack_.back();
    stack_.pop_back();
    return item;
  }
  // Operand field of an item: the constant, the frame offset or the slot.
  static std::int32_t Field(const Item& item) {
    return item.src == Src::Slot ? item.slot : item.value;
  }
  // Bytes at FP + offset: of the entry frame, or of a frame the block made (false for bytes
  // of its working stack).
  [[nodiscard]] bool TouchFrame(std::int32_t offset, std::int32_t size) {
    if (frameSlot_ != kEntryFrame) {
      const std::int32_t at = frameSlot_ + offset;
      if (at + size > floor_) return false;
      b_.stackLo = std::min(b_.stackLo, at);
      return true;
    }
    if (!b_.frame || offset < b_.frameLo) b_.frameLo = offset;
    if (!b_.frame || offset + size > b_.frameHi) b_.frameHi = offset + size;
    b_.frame = true;
    return true;
  }

  // An operation carrying the state at the start of the instruction at pc.
  Op At(Fn fn, std::uint32_t pc) {
    Op op;
    op.fn = fn;
    op.pc = pc;
    op.sp = sp_;
    op.flushFirst = static_cast<std::uint32_t>(b_.flush.size());
    for (const Item& item : stack_) {
      if (item.src != Src::Slot) b_.flush.push_back(item);
    }
    op.flushCount = static_cast<std::uint32_t>(b_.flush.size()) - op.flushFirst;
    op.entryFrame = frameSlot_ == kEntryFrame;
    return op;
  }
  std::size_t Emit(const Op& op) {
    b_.ops.push_back(op);
    foldable_ = -1;
    return b_.ops.size() - 1;
  }
  // Writes pending frame items that meet [offset, offset + size) (every pending frame item
  // when all is set) into the stack, before something may change those frame bytes.
  void MaterializeFrame(bool all, std::int32_t offset, std::int32_t size) {
    bool any = false;
    for (const Item& item : stack_) {
      if (item.src == Src::Frame &&
          (all || (item.value < offset + size && offset < item.value + item.size)))
        any = true;
    }
    if (!any) return;
    Op op = At(&Materialize, 0);
    Emit(op);
    // Every pending item was written, the constants too.
    for (Item& item : stack_) item.src = Src::Slot;
  }
  // Leaves the block for pc with the current stack; returns the exit's index.
  std::size_t EmitExit(std::uint32_t pc) { return Emit(At(&Exit, pc)); }

  // Emits a jump table's operation; targets gets the target of each entry, the last for no
  // entry.
  bool Table(int op, std::uint32_t pc, std::uint32_t length, std::vector<std::uint32_t>& targets);
  // Translates the straight path from pc, and the paths after its jump table if it ends in one.
  void Path(std::uint32_t pc);
  // Translates the targets of the jump table operation at tableOp, each from the state after it.
  void Branch(std::size_t tableOp, const std::vector<std::uint32_t>& targets);
  bool OnPath(std::uint32_t pc) const {
    for (const auto& [start, end] : pathRuns_) {
      if (pc >= start && pc < end) return true;
    }
    return false;
  }
  // Closes the current run of code at `end`.
  void CloseRun(std::uint32_t end) {
    if (end == runStart_) return;
    b_.code.emplace_back(runStart_, std::vector<std::uint8_t>(mem_ + runStart_, mem_ + end));
    pathRuns_.emplace_back(runStart_, end);
  }
  // An unconditional jump is followed into the target when it lies in the code and is not
  // the block's start nor code already on the path to it.
  bool Follows(std::uint32_t target, std::uint32_t next) const {
    if (target >= codeLength_ || target == b_.start || OnPath(target)) return false;
    return target < runStart_ || target >= next;
  }
  bool Binary(int op, std::uint32_t pc);
  bool Unary(int op, std::uint32_t pc);
  bool StoreToFrame(std::int32_t offset, std::uint8_t size, std::uint32_t pc);
  bool Compare(std::uint32_t pc, std::uint32_t& next);
  bool JumpOnIntegers(int op, std::uint32_t pc);
  bool AdjustStack(std::int16_t d);
  // Writes every pending item into the stack.
  void MaterializeAll() {
    for (const Item& item : stack_) {
      if (item.src != Src::Slot) {
        Emit(At(&Materialize, 0));
        for (Item& each : stack_) each.src = Src::Slot;
        return;
      }
    }
  }

  Block& b_;
  const std::uint8_t* mem_;
  std::uint32_t codeLength_;
  std::vector<Item> stack_;
  std::int32_t sp_ = 0;
  std::int32_t floor_ = std::numeric_limits<std::int32_t>::min();  // lowest SP allowed
  // The current frame: FP as a slot for a frame the block made, or kEntryFrame.
  std::int32_t frameSlot_ = kEntryFrame;
  // Frames the block made, with what their RET restores; returnPc is -1 when the block did
  // not follow the CALL that entered the frame.
  struct Frame {
    std::int32_t callerSlot;
    std::int32_t callerFloor;
    std::int64_t returnPc;
  };
  std::vector<Frame> frames_;
  std::int64_t calledFrom_ = -1;  // the return address of a CALL just followed
  // The last operation computes the top item and can take a following frame store.
  std::ptrdiff_t foldable_ = -1;
  Fn foldedFn_ = nullptr;
  // Jumps whose exits are emitted at the end: (operation, target pc, SP, pending items).
  struct Pending {
    std::size_t op;
    Op exit;
  };
  std::vector<Pending> jumps_;
  std::uint32_t runStart_ = 0;  // start of the run of code being translated
  // The runs of code on the path being translated, from the block's start.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pathRuns_;
  int budget_ = kMaxInstructions;
  int translated_ = 0;       // instructions translated
  bool stuck_ = false;       // ends at an instruction it cannot translate
  bool everything_ = false;  // translating at the first entry: keep every block
};

template <class Cond>
Fn PickCmpJump(Src a, Src b) {
  return BySrc(a, [&](auto A) {
    return BySrc(b, [&](auto B) -> Fn { return &CmpLJump<Cond, A.value, B.value>; });
  });
}
template <class Cond>
Fn PickJumpI(Src a, Src b) {
  return BySrc(a, [&](auto A) {
    return BySrc(b, [&](auto B) -> Fn { return &JumpI<Cond, A.value, B.value>; });
  });
}
// The conditional jump JEQ..JLT as a comparison of x with y.
template <class F>
Fn ByCondition(int op, F&& f) {
  switch (op) {
    case Opcode("JEQ"):
      return f(std::equal_to<>{});
    case Opcode("JNE"):
      return f(std::not_equal_to<>{});
    case Opcode("JLE"):
      return f(std::less_equal<>{});
    case Opcode("JGT"):
      return f(std::greater<>{});
    case Opcode("JGE"):
      return f(std::greater_equal<>{});
    default:
      return f(std::less<>{});
  }
}

bool Builder::Binary(int op, std::uint32_t pc) {
  const bool integer = op == Opcode("ADDI") || op == Opcode("SUBI") || op == Opcode("MULI") ||
                       op == Opcode("ANDI") || op == Opcode("ORI") || op == Opcode("XORI");
  const std::uint8_t size = integer ? 2 : 4;
  if (!CanPopPair(size, size)) return false;
  Op o = At(nullptr, pc);
  const Item y = Pop(size);
  const Item x = Pop(size);
  auto pick = [&](auto store) -> Fn {
    constexpr bool kStore = decltype(store)::value;
    auto width = [&](auto operation) -> Fn {
      using O = decltype(operation);
      return size == 4 ? PickBinary<O, std::int32_t, kStore>(x.src, y.src)
                       : PickBinary<O, std::int16_t, kStore>(x.src, y.src);
    };
    switch (op) {
      case Opcode("SUBI"):
      case Opcode("SUBL"):
        return width(SubO);
      case Opcode("MULI"):
      case Opcode("MULL"):
        return width(MulO);
      case Opcode("ANDI"):
      case Opcode("ANDL"):
        return width(AndO);
      case Opcode("ORI"):
      case Opcode("ORL"):
        return width(OrO);
      case Opcode("XORI"):
      case Opcode("XORL"):
        return width(XorO);
      default:  // ADDI, ADDL, ADDL2, ADDL3
        return width(AddO);
    }
  };
  o.fn = pick(std::false_type{});
  o.a = Field(x);
  o.b = Field(y);
  o.d = x.slot;
  const std::size_t at = Emit(o);
  Push(size, Src::Slot, x.slot);
  foldable_ = static_cast<std::ptrdiff_t>(at);
  foldedFn_ = pick(std::true_type{});
  return true;
}

bool Builder::Unary(int op, std::uint32_t pc) {
  const std::uint8_t in = (op == Opcode("INCI") || op == Opcode("I2L")) ? 2 : 4;
  if (!CanPop(in)) return false;
  Op o = At(nullptr, pc);
  const Item x = Pop(in);
  std::uint8_t out = in;
  Fn plain = nullptr;
  Fn stored = nullptr;
  switch (op) {
    case Opcode("INCI"):
      plain = PickUnary<IncO, std::int16_t, std::int16_t, false>(x.src);
      stored = PickUnary<IncO, std::int16_t, std::int16_t, true>(x.src);
      break;
    case Opcode("INCL"):
      plain = PickUnary<IncO, std::int32_t, std::int32_t, false>(x.src);
      stored = PickUnary<IncO, std::int32_t, std::int32_t, true>(x.src);
      break;
    case Opcode("L2I"):
      out = 2;
      plain = PickUnary<NarrowO, std::int32_t, std::int16_t, false>(x.src);
      stored = PickUnary<NarrowO, std::int32_t, std::int16_t, true>(x.src);
      break;
    default:  // I2L
      out = 4;
      plain = PickUnary<WidenO, std::int16_t, std::int32_t, false>(x.src);
      stored = PickUnary<WidenO, std::int16_t, std::int32_t, true>(x.src);
      break;
  }
  o.fn = plain;
  o.a = Field(x);
  o.d = x.slot;
  const std::size_t at = Emit(o);
  Push(out, Src::Slot, x.slot);
  foldable_ = static_cast<std::ptrdiff_t>(at);
  foldedFn_ = stored;
  return true;
}

bool Builder::StoreToFrame(std::int32_t offset, std::uint8_t size, std::uint32_t pc) {
  // The frame end word is the frame check's: such a store stays on the plain loop.
  if (offset < 0 && offset + size > -4) return false;
  if (!CanPop(size) || !TouchFrame(offset, size)) return false;
  const std::ptrdiff_t fold = foldable_;
  const Fn foldedFn = foldedFn_;
  MaterializeFrame(false, offset, size);
  if (fold >= 0 && foldable_ == fold && !stack_.empty() && stack_.back().src == Src::Slot &&
      stack_.back().slot == b_.ops[static_cast<std::size_t>(fold)].d &&
      stack_.back().size == size) {
    Op& o = b_.ops[static_cast<std::size_t>(fold)];
    o.fn = foldedFn;
    o.f = offset;
    Pop(size);
    foldable_ = -1;
    return true;
  }
  Op o = At(nullptr, pc);
  const Item v = Pop(size);
  o.fn = BySrc(v.src, [&](auto A) -> Fn {
    return size == 4 ? &StoreFrame<std::int32_t, A.value> : &StoreFrame<std::int16_t, A.value>;
  });
  o.a = Field(v);
  o.d = v.slot;
  o.f = offset;
  Emit(o);
  return true;
}

// CMPL, fused with a following JEQ..JLT.
bool Builder::Compare(std::uint32_t pc, std::uint32_t& next) {
  if (!CanPopPair(4, 4)) return false;
  Op o = At(nullptr, pc);
  const Item y = Pop(4);
  const Item x = Pop(4);
  o.a = Field(x);
  o.b = Field(y);
  o.d = x.slot;
  const std::uint32_t jump = pc + 1;
  const int j = jump + 2 <= codeLength_ ? mem_[jump] : 0;
  if (j == Opcode("JEQ") || j == Opcode("JNE") || j == Opcode("JLE") || j == Opcode("JGT") ||
      j == Opcode("JGE") || j == Opcode("JLT")) {
    o.fn = ByCondition(j, [&](auto cond) { return PickCmpJump<decltype(cond)>(x.src, y.src); });
    const std::size_t at = Emit(o);
    // After the jump: the compare's two Integers are popped again.
    if (x.slot < b_.lo) b_.lo = x.slot;
    const std::uint32_t target =
        jump + 2 + static_cast<std::uint32_t>(static_cast<std::int8_t>(mem_[jump + 1]));
    jumps_.push_back(Pending{at, At(&Exit, target)});
    next = jump + 2;
    return true;
  }
  o.fn = BySrc(x.src, [&](auto A) {
    return BySrc(y.src, [&](auto B) -> Fn { return &CmpL<A.value, B.value>; });
  });
  Emit(o);
  Push(2, Src::Slot, x.slot);
  Push(2, Src::Slot, x.slot + 2);
  if (y.src != Src::Slot && x.slot + 8 > b_.hi) b_.hi = x.slot + 8;
  next = pc + 1;
  return true;
}

bool Builder::Table(int op, std::uint32_t pc, std::uint32_t length,
                    std::vector<std::uint32_t>& targets) {
  const std::uint8_t size = op == Opcode("SWITCHI") || op == Opcode("CASEI") ? 2 : 4;
  const bool keyed = op == Opcode("CASEI") || op == Opcode("CASEL");
  if (!CanPop(size)) return false;
  const std::uint8_t* p = mem_ + pc + 2;
  const std::uint32_t count = be::Load16(p);
  auto key = [&](const std::uint8_t* at) -> std::int64_t {
    return size == 2 ? static_cast<std::int16_t>(be::Load16(at))
                     : static_cast<std::int32_t>(be::Load32(at));
  };
  const auto first = static_cast<std::int32_t>(b_.tables.size());
  b_.tables.push_back(count);
  targets.clear();
  if (keyed) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* entry = p + 2 + (size + 4u) * i;
      b_.tables.push_back(key(entry));
      b_.tables.push_back(be::Load32(entry + size));
      targets.push_back(be::Load32(entry + size));
    }
  } else {
    b_.tables.push_back(key(p + 2));
    for (std::uint32_t i = 0; i < count; ++i) {
      b_.tables.push_back(be::Load32(p + 2 + size + 4 * i));
      targets.push_back(be::Load32(p + 2 + size + 4 * i));
    }
  }
  b_.tables.push_back(pc + length);
  targets.push_back(pc + length);
  const Item x = Pop(size);
  // The paths after the table start with nothing pending.
  MaterializeAll();
  Op o = At(nullptr, pc);
  o.fn = BySrc(x.src, [&](auto A) -> Fn {
    switch (op) {
      case Opcode("SWITCHI"):
        return &TableJump<std::int16_t, false, A.value>;
      case Opcode("SWITCHL"):
        return &TableJump<std::int32_t, false, A.value>;
      case Opcode("CASEI"):
        return &TableJump<std::int16_t, true, A.value>;
      default:
        return &TableJump<std::int32_t, true, A.value>;
    }
  });
  o.a = Field(x);
  o.d = x.slot;
  o.f = first;
  Emit(o);
  return true;
}

bool Builder::JumpOnIntegers(int op, std::uint32_t pc) {
  const std::uint32_t target =
      pc + 2 + static_cast<std::uint32_t>(static_cast<std::int8_t>(mem_[pc + 1]));
  if (op == Opcode("JZ") || op == Opcode("JNZ")) {
    if (!CanPop(2)) return false;
    Op o = At(nullptr, pc);
    const Item x = Pop(2);
    o.fn = BySrc(x.src, [&](auto A) -> Fn {
      return op == Opcode("JNZ") ? &JumpZ<true, A.value> : &JumpZ<false, A.value>;
    });
    o.a = Field(x);
    o.d = x.slot;
    const std::size_t at = Emit(o);
    jumps_.push_back(Pending{at, At(&Exit, target)});
    return true;
  }
  if (!CanPopPair(2, 2)) return false;
  Op o = At(nullptr, pc);
  const Item y = Pop(2);
  const Item x = Pop(2);
  o.fn = ByCondition(op, [&](auto cond) { return PickJumpI<decltype(cond)>(x.src, y.src); });
  o.a = Field(x);
  o.b = Field(y);
  o.d = x.slot;
  const std::size_t at = Emit(o);
  jumps_.push_back(Pending{at, At(&Exit, target)});
  return true;
}

// SP += d: zero constants pushed, or items popped (written first if pending).
bool Builder::AdjustStack(std::int16_t d) {
  if (d % 2 != 0 || d > 32 || sp_ + d < floor_) return false;
  if (d >= 0) {
    for (; d >= 4; d -= 4) Push(4, Src::Const, 0);
    if (d == 2) Push(2, Src::Const, 0);
    return true;
  }
  // Whole items only.
  std::int32_t left = -d;
  for (auto it = stack_.rbegin(); it != stack_.rend() && left > 0; ++it) left -= it->size;
  if (left < 0) return false;
  MaterializeAll();
  for (std::int32_t popped = 0; popped < -d;) {
    if (stack_.empty()) {
      sp_ -= -d - popped;
      if (sp_ < b_.lo) b_.lo = sp_;
      break;
    }
    popped += stack_.back().size;
    Pop(stack_.back().size);
  }
  return true;
}

void Builder::Branch(std::size_t tableOp, const std::vector<std::uint32_t>& targets) {
  const std::vector<Item> stack = stack_;
  const std::int32_t sp = sp_;
  const std::int32_t floor = floor_;
  const std::int32_t frameSlot = frameSlot_;
  const std::vector<Frame> frames = frames_;
  const std::size_t runs = pathRuns_.size();
  const auto first = static_cast<std::int32_t>(b_.tableOps.size());
  b_.ops[tableOp].b = first;
  b_.tableOps.resize(b_.tableOps.size() + targets.size(), -1);
  // Large tables stay exits: a path per target would not pay.
  if (targets.size() > 64) return;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const std::uint32_t target = targets[k];
    std::int32_t index = -1;
    std::size_t same = 0;
    while (same < k && targets[same] != target) ++same;
    if (same < k) {
      b_.tableOps[first + k] = b_.tableOps[first + same];
      continue;
    }
    if (target == b_.start && sp == 0 && frameSlot == kEntryFrame) {
      index = 0;  // the loop closes, as an exit to the start does
    } else if (target < codeLength_ && budget_ >= kMinPathBudget && !OnPath(target)) {
      stack_ = stack;
      sp_ = sp;
      floor_ = floor;
      frameSlot_ = frameSlot;
      frames_ = frames;
      pathRuns_.resize(runs);
      foldable_ = -1;
      calledFrom_ = -1;
      runStart_ = target;
      index = static_cast<std::int32_t>(b_.ops.size());
      Path(target);
    }
    b_.tableOps[first + k] = index;
  }
}

bool Builder::Run() {
  runStart_ = b_.start;
  Path(b_.start);
  // The exits of the conditional jumps follow the paths.
  for (Pending& jump : jumps_) {
    b_.ops[jump.op].exitIndex = static_cast<std::uint32_t>(b_.ops.size());
    b_.ops.push_back(jump.exit);
  }
  // A jump back to the block's start with nothing pending and the same SP closes the loop
  // without leaving: the guard holds again as it held at entry.
  for (Op& o : b_.ops) {
    if (o.fn == &Exit && o.pc == b_.start && o.sp == 0 && o.flushCount == 0 && o.entryFrame)
      o.target = b_.ops.data();
  }
  for (Op& o : b_.ops) {
    if (o.fn != &Exit && o.exitIndex != 0) {
      const Op& exit = b_.ops[o.exitIndex];
      o.target = exit.target != nullptr ? exit.target : &exit;
    }
  }
  // A short run that hands over to the plain loop saves less than entering it costs (kept
  // when everything is translated at once, for the tests).
  return translated_ >= (stuck_ && !everything_ ? kMinStuckRun : 1);
}

void Builder::Path(std::uint32_t pc) {
  bool open = true;
  std::ptrdiff_t table = -1;
  std::vector<std::uint32_t> targets;
  while (open && budget_ > 0) {
    --budget_;
    // Every translated instruction lies wholly in the code.
    if (pc >= codeLength_) break;
    const std::uint8_t first = mem_[pc];
    if (first == kEscapeByte && std::uint64_t{pc} + 2 > codeLength_) break;
    const int op = first == kEscapeByte ? 0x100 + mem_[pc + 1] : first;
    std::uint32_t next = pc + kOpcodes[op].length;
    if (kOpcodes[op].length == 0 || next > codeLength_) break;
    const std::int64_t calledFrom = std::exchange(calledFrom_, -1);
    bool done = true;
    switch (op) {
      case Opcode("PUSHL"):
        Push(4, Src::Const, static_cast<std::int32_t>(Long(pc + 2)));
        break;
      case Opcode("PUSHI"):
        Push(2, Src::Const, static_cast<std::int16_t>(Word(pc + 1)));
        break;
      case Opcode("PUSHIS"):
        Push(2, Src::Const, static_cast<std::int8_t>(mem_[pc + 1]));
        break;
      case Opcode("PUSHIU"):
        Push(2, Src::Const, mem_[pc + 1]);
        break;
      case Opcode("LDI.F"):
      case Opcode("LDL.F"):
      case Opcode("LDL2.F"): {
        const auto offset = static_cast<std::int16_t>(Word(pc + (op >= 0x100 ? 2 : 1)));
        const std::uint8_t size = op == Opcode("LDI.F") ? 2 : 4;
        if (!TouchFrame(offset, size)) {
          done = false;
          break;
        }
        Push(size, Src::Frame, offset);
        break;
      }
      case Opcode("STI.F"):
      case Opcode("STL.F"):
      case Opcode("STL2.F"):
        done = StoreToFrame(static_cast<std::int16_t>(Word(pc + (op >= 0x100 ? 2 : 1))),
                            op == Opcode("STI.F") ? 2 : 4, pc);
        break;
      case Opcode("ADDI"):
      case Opcode("ADDL"):
      case Opcode("SUBI"):
      case Opcode("SUBL"):
      case Opcode("MULI"):
      case Opcode("MULL"):
      case Opcode("ANDI"):
      case Opcode("ANDL"):
      case Opcode("ORI"):
      case Opcode("ORL"):
      case Opcode("XORI"):
      case Opcode("XORL"):
      case Opcode("ADDL2"):
      case Opcode("ADDL3"):
        done = Binary(op, pc);
        break;
      case Opcode("INCI"):
      case Opcode("INCL"):
      case Opcode("L2I"):
      case Opcode("I2L"):
        done = Unary(op, pc);
        break;
      case Opcode("CMPL"):
        done = Compare(pc, next);
        break;
      case Opcode("JZ"):
      case Opcode("JNZ"):
      case Opcode("JEQ"):
      case Opcode("JNE"):
      case Opcode("JLE"):
      case Opcode("JGT"):
      case Opcode("JGE"):
      case Opcode("JLT"):
        done = JumpOnIntegers(op, pc);
        break;
      case Opcode("JMPS"):
      case Opcode("JMP"): {
        const std::uint32_t target =
            op == Opcode("JMP")
                ? Long(pc + 1)
                : pc + 2 + static_cast<std::uint32_t>(static_cast<std::int8_t>(mem_[pc + 1]));
        if (Follows(target, next)) {
          CloseRun(next);
          runStart_ = target;
          next = target;
        } else {
          EmitExit(target);
          open = false;
        }
        break;
      }
      case Opcode("SWITCHI"):
      case Opcode("SWITCHL"):
      case Opcode("CASEI"):
      case Opcode("CASEL"): {
        const std::uint64_t length = InstructionLength(std::span(mem_, codeLength_), pc, op);
        if (pc + length > codeLength_) {
          done = false;
          break;
        }
        next = pc + static_cast<std::uint32_t>(length);
        done = Table(op, pc, static_cast<std::uint32_t>(length), targets);
        if (done) {
          open = false;
          table = static_cast<std::ptrdiff_t>(b_.ops.size()) - 1;
        }
        break;
      }
      case Opcode("LDI.X"):
      case Opcode("LDL.X"):
      case Opcode("LDL2.X"): {
        if (!CanPop(4)) {
          done = false;
          break;
        }
        Op o = At(nullptr, pc);
        const Item a = Pop(4);
        o.fn = BySrc(a.src, [&](auto A) -> Fn {
          return op == Opcode("LDI.X") ? &LoadIndirect<std::int16_t, A.value>
                                       : &LoadIndirect<std::int32_t, A.value>;
        });
        o.a = Field(a);
        o.d = a.slot;
        Emit(o);
        Push(op == Opcode("LDI.X") ? 2 : 4, Src::Slot, a.slot);
        break;
      }
      case Opcode("STI.X"):
      case Opcode("STL.X"):
      case Opcode("STL2.X"): {
        const std::uint8_t size = op == Opcode("STI.X") ? 2 : 4;
        if (!CanPopPair(4, size) || stack_.size() < 1) {
          done = false;
          break;
        }
        MaterializeFrame(true, 0, 0);
        Op o = At(nullptr, pc);
        const Item a = Pop(4);
        const Item v = Pop(size);
        o.fn = BySrc(v.src, [&](auto V) {
          return BySrc(a.src, [&](auto A) -> Fn {
            return size == 2 ? &StoreIndirect<std::int16_t, V.value, A.value>
                             : &StoreIndirect<std::int32_t, V.value, A.value>;
          });
        });
        o.a = Field(v);
        o.b = Field(a);
        o.d = v.slot;
        Emit(o);
        break;
      }
      case Opcode("ADJSP"):
        done = AdjustStack(static_cast<std::int16_t>(Word(pc + 1)));
        break;
      case Opcode("CALL"): {
        // The return address is a constant on the stack; a callee not yet in the block is
        // followed, else it runs as its own block.
        const std::uint32_t target = Long(pc + 1);
        Push(4, Src::Const, static_cast<std::int32_t>(next));
        if (Follows(target, next)) {
          CloseRun(next);
          runStart_ = target;
          calledFrom_ = next;
          next = target;
        } else {
          EmitExit(target);
          open = false;
        }
        break;
      }
      case Opcode("ENTER"): {
        // The new frame's bytes lie at fixed slots of the window; nothing stays pending
        // below it, so that its FP-relative stores meet no pending item.
        MaterializeAll();
        const std::uint16_t n = Word(pc + 1);
        frames_.push_back(Frame{frameSlot_, floor_, calledFrom});
        Op o = At(&Enter, pc);
        o.a = n;
        Emit(o);
        frameSlot_ = sp_ + 8;
        sp_ += 8 + n;
        if (sp_ > b_.hi) b_.hi = sp_;
        floor_ = sp_;
        break;
      }
      case Opcode("RET"): {
        if (frames_.empty() || frames_.back().returnPc < 0) {
          Emit(At(&Return, pc));
          open = false;
          break;
        }
        MaterializeAll();
        const Frame frame = frames_.back();
        frames_.pop_back();
        Op o = At(&ReturnInline, pc);
        o.a = frame.callerSlot;
        o.b = frame.callerFloor;
        o.f = static_cast<std::int32_t>(frame.returnPc);
        Emit(o);
        sp_ = frameSlot_ - 12;
        if (sp_ < b_.lo) b_.lo = sp_;
        while (!stack_.empty() && stack_.back().slot >= sp_) stack_.pop_back();
        frameSlot_ = frame.callerSlot;
        floor_ = frame.callerFloor;
        CloseRun(next);
        next = static_cast<std::uint32_t>(frame.returnPc);
        runStart_ = next;
        break;
      }
      case Opcode("ELEML"): {
        if (!CanPopPair(4, 4)) {
          done = false;
          break;
        }
        Op o = At(nullptr, pc);
        const Item d = Pop(4);
        const Item i = Pop(4);
        // A load of the element that follows is part of the operation.
        static_assert(Opcode("LDL.X") < 0x100, "a one-byte opcode");
        const bool load = next < codeLength_ && mem_[next] == Opcode("LDL.X") &&
                          next + kOpcodes[Opcode("LDL.X")].length <= codeLength_;
        o.fn = BySrc(i.src, [&](auto I) {
          return BySrc(d.src, [&](auto D) -> Fn {
            return load ? &ElementLong<I.value, D.value, true>
                        : &ElementLong<I.value, D.value, false>;
          });
        });
        if (load) {
          next += kOpcodes[Opcode("LDL.X")].length;
          ++translated_;
        }
        o.a = Field(i);
        o.b = Field(d);
        o.d = i.slot;
        Emit(o);
        Push(4, Src::Slot, i.slot);
        break;
      }
      default:
        if (IsFamily(op, "LDL.FS")) {
          done = TouchFrame(FrameShortOffset(op), 4);
          if (done) Push(4, Src::Frame, FrameShortOffset(op));
        } else if (IsFamily(op, "LDI.FS")) {
          done = TouchFrame(FrameShortOffset(op), 2);
          if (done) Push(2, Src::Frame, FrameShortOffset(op));
        } else if (IsFamily(op, "STL.FS")) {
          done = StoreToFrame(FrameShortOffset(op), 4, pc);
        } else if (IsFamily(op, "STI.FS")) {
          done = StoreToFrame(FrameShortOffset(op), 2, pc);
        } else {
          done = false;
        }
        break;
    }
    if (!done) {
      EmitExit(pc);
      open = false;
      stuck_ = true;
      break;
    }
    ++translated_;
    pc = next;
  }
  if (open) EmitExit(pc);
  CloseRun(pc);
  if (table >= 0) Branch(static_cast<std::size_t>(table), targets);
}

}  // namespace

std::unique_ptr<Block> TranslationCache::Impl::Translate(std::uint32_t start) {
  auto block = std::make_unique<Block>();
  block->start = start;
  Builder builder(*block, memory, codeLength, hot <= 1);
  // A block that only leaves again is not worth its guard.
  if (!builder.Run()) return nullptr;
  return block;
}

TranslationCache::TranslationCache(TerminalMachine& machine)
    : impl_(std::make_unique<Impl>(machine, hotThreshold)) {}
TranslationCache::~TranslationCache() = default;

void TranslationCache::Clear() {
  impl_->Clear();
  untranslatable_.clear();
}
std::size_t TranslationCache::BlockCount() const { return impl_->live; }

void TranslationCache::Run(std::uint32_t& pcRef, std::uint32_t& spRef, std::uint32_t& fpRef,
                           std::uint32_t& frameEndRef) {
  Impl& s = *impl_;
  TerminalMachine& m = s.m;
  if (m.codeLength != s.codeLength || m.MemorySize() != s.memorySize || m.Memory() != s.memory ||
      s.blocks.size() > 4 * s.live + 64) {
    s.codeLength = std::min(m.codeLength, m.MemorySize());
    s.memorySize = m.MemorySize();
    s.memory = m.Memory();
    s.Clear();
    untranslatable_.clear();
  }
  ++s.epoch;
  Block* block = s.Find(pcRef);
  if (block == nullptr) {
    if (pcRef < s.codeLength && s.index[pcRef] == 1) {
      if (untranslatable_.size() < s.codeLength) untranslatable_.resize(s.codeLength, 0);
      untranslatable_[pcRef] = 1;
    }
    return;
  }
  Context c;
  c.mem = m.Memory();
  c.size = s.memorySize;
  c.codeLength = s.codeLength;
  c.limit = m.stackLimit;
  c.cursor = std::uint64_t{m.dataStart} + sys::kCursorX;
  std::uint32_t sp = spRef;
  std::uint32_t fp = fpRef;
  std::uint32_t frameEnd = frameEndRef;
  for (;;) {
    if (!s.Guard(*block, sp, fp, frameEnd, c)) break;
    if (block->epoch != s.epoch) {
      bool same = true;
      for (const auto& [start, bytes] : block->code)
        same = same && std::memcmp(c.mem + start, bytes.data(), bytes.size()) == 0;
      if (!same) {
        s.Drop(*block);
        break;
      }
      block->epoch = s.epoch;
    }
    c.base = sp;
    c.stack = c.mem + sp;
    c.fp = fp;
    c.frameEnd = frameEnd;
    c.entryFp = fp;
    c.entryFrameEnd = frameEnd;
    // FP lies in memory when the guard held for a block that reaches the frame; ENTER and
    // RET move it.
    c.frame = block->frame ? c.mem + fp : c.mem;
    c.flush = block->flush.data();
    c.tables = block->tables.data();
    c.tableOps = block->tableOps.data();
    c.ops = block->ops.data();
    const Op* op = block->ops.data();
    do {
      op = op->fn(c, op);
    } while (op != nullptr);
    pcRef = c.exitPc;
    sp = c.exitSp;
    fp = static_cast<std::uint32_t>(c.fp);
    frameEnd = c.frameEnd;
    if (c.deopt) break;
    block = s.Find(c.exitPc);
    if (block == nullptr) break;
  }
  spRef = sp;
  fpRef = fp;
  frameEndRef = frameEnd;
}

}  // namespace kx
