// Library 15 (Big-number library) on the calling convention. Numbers are read from strings
// and stored back: right-aligned over a fixed string, minimal into a dynamic one. The result is
// stored first; a LibError value, when there is one, is set after it. LibError codes 0x4Fxx.
#include "libraries/BigNumberLibrary.h"
#include "libraries/LibraryTable.h"

namespace kx {
namespace {

using L = BigNumberLibrary;

BigNumber NumberAt(const LibraryCall& call, std::uint32_t n) { return L::Number(call.String(n)); }

void StoreNumber(const LibraryCall& call, std::uint32_t n, const BigNumber& value) {
  const LibraryStringRef ref = call.StringRefAt(n);
  std::optional<std::size_t> fixed;
  if (!ref.dynamic()) fixed = ref.kind;
  call.SetString(n, L::Bytes(value, fixed));
}

void Finish(std::uint16_t error) {
  if (error != 0) throw LibErrorException(error);
}

void StoreResult(const LibraryCall& call, std::uint32_t n, const L::Result& r) {
  StoreNumber(call, n, r.value);
  Finish(r.error);
}

class BigNumberLibraryCalls : public Library {
 public:
  void Call(LibraryCall& call) override {
    const int f = call.function();
    switch (f) {
      case 1:  // c% (SP-14), a$ (SP-12), b$ (SP-6)
        return call.SetInteger(
            14, static_cast<std::int16_t>(L::Compare(NumberAt(call, 12), NumberAt(call, 6))));
      case 4:
      case 5: {  // [r$ (SP-20)], a$ (SP-14), b$ (SP-8), neg% (SP-2)
        bool negative = false;
        const L::Result r = L::Subtract(NumberAt(call, 14), NumberAt(call, 8), negative);
        StoreNumber(call, f == 4 ? 20 : 14, r.value);
        call.SetInteger(2, negative ? -1 : 0);
        return Finish(r.error);
      }
      case 12: {  // a$ io (SP-12), b$ io (SP-6)
        const auto qr = L::DivideWithRemainder(NumberAt(call, 12), NumberAt(call, 6));
        StoreNumber(call, 12, qr.quotient);
        StoreNumber(call, 6, qr.remainder);
        return Finish(qr.error);
      }
      case 13:
      case 14:
      case 15:
      case 16: {  // [r$ (SP-14)], a$ (SP-8), k% (SP-2)
        const BigNumber a = NumberAt(call, 8);
        const int k = call.Integer(2);
        const L::Result r = f <= 14 ? L::ShiftLeft(a, k) : L::ShiftRight(a, k);
        return StoreResult(call, f % 2 == 1 ? 14 : 8, r);
      }
      case 23:
      case 24: {  // [r$ (SP-24)], x$ (SP-18), e$ (SP-12), m$ (SP-6)
        const L::Result r = L::ModPow(NumberAt(call, 18), NumberAt(call, 12), NumberAt(call, 6));
        return StoreResult(call, f == 23 ? 24 : 18, r);
      }
      case 31: {  // j% (SP-14), a$ (SP-12), b$ (SP-6)
        const auto j = L::Jacobi(NumberAt(call, 12), NumberAt(call, 6));
        call.SetInteger(14, static_cast<std::int16_t>(j.value));
        return Finish(j.error);
      }
      default:
        break;
    }
    // The pairs of two operands: [r$ (SP-18)], a$ (SP-12), b$ (SP-6); the even number stores
    // into r$, the odd one into a$.
    using Binary = L::Result (*)(const BigNumber&, const BigNumber&);
    Binary op = nullptr;
    bool separate = false;
    switch (f) {
      case 2:
      case 3:
        op = &L::Add;
        separate = f == 2;
        break;
      case 6:
      case 7:
        op = &L::Multiply;
        separate = f == 6;
        break;
      case 8:
      case 9:
        op = &L::Divide;
        separate = f == 8;
        break;
      case 10:
      case 11:
        op = &L::Remainder;
        separate = f == 10;
        break;
      case 17:
      case 18:
        op = &L::And;
        separate = f == 17;
        break;
      case 19:
      case 20:
        op = &L::Or;
        separate = f == 19;
        break;
      case 21:
      case 22:
        op = &L::Xor;
        separate = f == 21;
        break;
      case 25:
      case 26:
        op = &L::Gcd;
        separate = f == 25;
        break;
      case 27:
      case 28:
        op = &L::ModInverse;
        separate = f == 27;
        break;
      case 29:
      case 30:
        op = &L::SquareRoot;
        separate = f == 29;
        break;
      default:
        call.BadFunction();
    }
    const L::Result r = op(NumberAt(call, 12), NumberAt(call, 6));
    StoreResult(call, separate ? 18 : 12, r);
  }
};

}  // namespace

std::unique_ptr<Library> MakeBigNumberLibrary() {
  return std::make_unique<BigNumberLibraryCalls>();
}

}  // namespace kx
