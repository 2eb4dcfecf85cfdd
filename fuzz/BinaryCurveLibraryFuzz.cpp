// libFuzzer target for the binary-field curve libraries (EC-167, EC-211 and EC-161): curve
// parameters, points, compressed points, keys, hashes and signatures of any length come from
// the input. The first byte picks the library and whether the curve comes from the input or
// is a known good curve (so that the later operations reach points and keys); the rest is a
// list of operations. Failures must be LibErrors of the library's own code; besides no crash,
// a point that decompresses lies on the curve and compresses back to the same point, and a
// signature that was made verifies under the public key.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "FuzzInput.h"
#include "crypto/BinaryField.h"
#include "crypto/RandomSource.h"
#include "crypto/TowerField168.h"
#include "libraries/Ec161Library.h"
#include "libraries/Ec2mLibrary.h"
#include "libraries/LibErrorException.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Seeded with state 1 on every construction, so each run of one input draws the same bytes and
// replays the same way.
class CountingRandom : public kx::RandomSource {
 public:
  void Fill(std::uint8_t* out, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) {
      state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
      // Only the top byte of the state is used, because the low bits of this power-of-two-modulus
      // generator repeat with short periods.
      out[i] = static_cast<std::uint8_t>(state_ >> 56);
    }
  }

 private:
  std::uint64_t state_ = 1;
};

Bytes Hex(const char* text) {
  Bytes out;
  // Reads lowercase hex digit pairs; a trailing odd character is dropped.
  for (const char* p = text; p[0] != 0 && p[1] != 0; p += 2) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<std::uint8_t>(digit(p[0]) << 4 | digit(p[1])));
  }
  return out;
}

// Curves with a prime-order generator (found by point counting): y^2 + xy = x^3 + a x^2 + b.
struct KnownCurve {
  std::uint8_t a;
  Bytes b, r, gx, gy;
};

const KnownCurve& Known(int m) {
  static const KnownCurve c167{0x2b, Hex("267342f5b7989f1714e66326cd24b788fd8d8e812d"),
                               Hex("4000000000000000000002f85d95cb7a0edc703b05"),
                               Hex("638adda63a647f0afd593feb29573631cc64e8a176"),
                               Hex("52c5722eaa9ec76eda7a9ca2839a0b28969119b409")};
  static const KnownCurve c211{0x01, Hex("065aa2b89d446c0fd757cebdd3e25ccdd2c5721bffdd7f3aa9c665"),
                               Hex("040000000000000000000000000065e2192ce6c88ba0dded34ffc3"),
                               Hex("002c21810cc4aa02cc537ee475d8eb74a6590c3961769d123dc8b2"),
                               Hex("054214726d576fe990644297b065c06bb777e726755988717a5e3a")};
  // Any m other than 167 gives the 211-bit curve.
  return m == 167 ? c167 : c211;
}

// The EC-161 parameters of the GF(2^168) curve carried into the tower form: the coefficient
// byte a (element c11 = a with trace 1), b, r, h and the compressed generator.
struct TowerCurve {
  std::uint8_t a = 0;
  Bytes b, r, generator;
  std::uint8_t h = 130;
};

const TowerCurve& Known161() {
  static const TowerCurve curve = [] {
    const auto& tower = kx::TowerField168::Instance();
    const kx::Gf2mField field(kx::Gf2mFieldId::k168);
    auto poly = [](const Bytes& b) { return kx::Gf2mField::FromBigEndian(b.data(), b.size()); };
    auto pack = [&](const kx::Gf2mElement& e) {
      Bytes out(21);
      kx::TowerField168::Pack(tower.FromPolynomial(e), out.data());
      return out;
    };
    const auto aFixture = poly(Hex("000200000000000000000000000000000000000000"));
    TowerCurve t;
    kx::Gf2mElement aTower{};
    // Takes the smallest byte from 1 upward whose tower element, with only coefficient 11 set, has
    // trace 1; that element becomes the curve's a.
    for (t.a = 1; t.a < 0x80; ++t.a) {
      kx::TowerField168::Coefficients c{};
      c[11] = t.a;
      aTower = tower.ToPolynomial(c);
      if (field.Trace(aTower) == 1) break;
    }
    // s links the fixture's a to the tower a, and the generator's y is shifted by s·x below so
    // that the point stays on the curve after a changes.
    const auto s = *field.SolveQuadratic(kx::Gf2mField::Add(aFixture, aTower));
    t.b = pack(poly(Hex("fc01e31b9606f5963dc16cead831a8050ad097eb0d")));
    t.r = Hex("01f81f81f81f81f81f81f818b00d3f8437cb2ecf97");
    const auto gx = poly(Hex("b09cffedd2d4dbdb9c0d95cd3d42063f4a1b1602e1"));
    const auto gy = kx::Gf2mField::Add(poly(Hex("c15932f2bcbef3f1468546f96ceea71807e4f2f998")),
                                       field.Mul(s, gx));
    t.generator = pack(gx);
    // The compressed generator is the packed x plus one byte: the low bit of tower coefficient 23
    // of y/x.
    t.generator.push_back(tower.FromPolynomial(field.Mul(gy, field.Inv(gx)))[23] & 1);
    return t;
  }();
  return curve;
}

Bytes Field(kx::fuzz::FuzzInput& in) {
  // One length byte, then up to that many bytes, so each field is 0 to 255 bytes and shorter or
  // empty once the input runs out.
  const auto part = in.Take(in.Byte());
  return Bytes(part.begin(), part.end());
}

bool SamePoint(const kx::Gf2mPoint& p, const kx::Gf2mPoint& q) {
  // Two points at infinity are equal whatever their coordinates; one at infinity never equals a
  // finite point.
  if (p.infinity || q.infinity) return p.infinity == q.infinity;
  return p.x == q.x && p.y == q.y;
}

template <typename Operation>
void Expect(std::uint8_t errorByte, Operation operation) {
  try {
    operation();
  } catch (const kx::LibErrorException& e) {
    // Only LibErrorException is caught, and its code's high byte must be the library's error byte;
    // any other exception leaves the target and is reported as a crash.
    if ((e.code() >> 8) != errorByte) std::abort();
  }
}

void RunEc2m(const kx::Ec2mProfile& profile, kx::fuzz::FuzzInput& in, bool fromInput) {
  CountingRandom random;
  kx::Ec2mLibrary lib(profile, random);
  const std::size_t e = profile.elementBytes;
  Bytes privateKey(e, 0), publicKey(e, 0);
  // keys is built over the two zeroed buffers of elementBytes each; the signing case verifies
  // against publicKey after the library has used keys.
  const kx::Ec2mLibrary::KeyVariables keys{privateKey, publicKey};
  const std::uint8_t err = profile.errorByte;
  if (fromInput) {
    const std::uint8_t a = in.Byte();
    const Bytes b = Field(in), r = Field(in), g = Field(in);
    // A curve from the input may be refused, so SetCurve runs under Expect; the known curve below
    // must load, and its SetCurve has no such guard.
    Expect(err, [&] { lib.SetCurve(a, b, r, g, keys); });
  } else {
    // Profiles with more than 200 order bits take the 211-bit curve; all others take the 167-bit
    // one.
    const KnownCurve& c = Known(profile.orderBits > 200 ? 211 : 167);
    // The generator compressed by the library's rule: the low bit of y/x in the top bit.
    const kx::Gf2mField field(profile.field);
    const kx::BinaryCurve curve(field, kx::Gf2mField::FromBigEndian(&c.a, 1),
                                kx::Gf2mField::FromBigEndian(c.b.data(), c.b.size()));
    const kx::Gf2mPoint g{kx::Gf2mField::FromBigEndian(c.gx.data(), c.gx.size()),
                          kx::Gf2mField::FromBigEndian(c.gy.data(), c.gy.size()), false};
    Bytes packed = c.gx;
    // Element {1, 0, 0, 0} is passed as given; when CompressionBit is set, the flag goes into the
    // top bit of x's first byte.
    if (curve.CompressionBit(g, kx::Gf2mElement{1, 0, 0, 0})) packed[0] |= 0x80;
    lib.SetCurve(c.a, c.b, c.r, packed, keys);
  }
  // At most 8 operations, each an op byte and two fields; case 5 reads a third field, so the
  // layout of later operations depends on the op values.
  for (int step = 0; step < 8 && !in.Empty(); ++step) {
    const std::uint8_t op = in.Byte();
    const Bytes x = Field(in), y = Field(in);
    Expect(err, [&] {
      // op % 7 picks the operation; bit 0x80 picks the variant in case 5 and the hash option in
      // the default case.
      switch (op % 7) {
        case 0: {
          const auto p = lib.Decompress(x);
          // The round-trip check runs only when decompression gives a point and a curve is loaded.
          if (p && lib.group()) {
            if (!lib.group()->curve.OnCurve(*p)) std::abort();
            const auto again = lib.Decompress(lib.Compress(*p));
            if (!again || !SamePoint(*again, *p)) std::abort();
          }
          break;
        }
        case 1:
          lib.SetPrivateKey(x, keys);
          break;
        case 2:
          lib.DiffieHellman(x, keys);
          break;
        case 3:
        case 4: {
          const bool ecdsa = op % 7 == 4;
          const Bytes sig = ecdsa ? lib.SignEcdsa(x, keys) : lib.SignNybergRueppel(x, keys);
          // A signature is two elements, 2 × elementBytes long; a sign and verify with the same
          // key and hash must pass.
          if (sig.size() != 2 * e) std::abort();
          const bool ok = ecdsa ? lib.VerifyEcdsa(sig, x, publicKey)
                                : lib.VerifyNybergRueppel(sig, x, publicKey);
          if (!ok) std::abort();
          break;
        }
        case 5: {
          const Bytes key = Field(in);
          if (op & 0x80) {
            lib.VerifyEcdsa(x, y, key);
          } else {
            lib.VerifyNybergRueppel(x, y, key);
          }
          break;
        }
        default:
          lib.SetHashOption((op & 0x80) != 0);
          break;
      }
    });
  }
}

void RunEc161(kx::fuzz::FuzzInput& in, bool fromInput) {
  CountingRandom random;
  kx::Ec161Library lib(random);
  const std::uint8_t err = kx::Ec161Library::kErrorByte;
  if (fromInput) {
    const std::uint8_t a = in.Byte(), h = in.Byte();
    const Bytes b = Field(in), r = Field(in), g = Field(in);
    Expect(err, [&] { lib.SetCurve(a, b, r, h, g); });
  } else {
    const TowerCurve& c = Known161();
    // The known tower curve must load, so this SetCurve is not wrapped in Expect.
    lib.SetCurve(c.a, c.b, c.r, c.h, c.generator);
  }
  for (int step = 0; step < 8 && !in.Empty(); ++step) {
    const std::uint8_t op = in.Byte();
    const Bytes x = Field(in), y = Field(in);
    Expect(err, [&] {
      // op % 6 picks among six operations; bit 0x80 picks compressed or full public keys in cases
      // 3 and 5.
      switch (op % 6) {
        case 0: {
          const auto p = lib.Decompress(x);
          if (p && lib.group()) {
            if (!lib.group()->curve.OnCurve(*p)) std::abort();
            const auto again = lib.Decompress(lib.Compress(*p));
            if (!again || !SamePoint(*again, *p)) std::abort();
          }
          break;
        }
        case 1: {
          const Bytes d = lib.ReducePrivateKey(x);
          if (d.size() != kx::Ec161Library::kElementBytes) std::abort();
          const Bytes full = lib.PublicKey(d, false), packed = lib.PublicKey(d, true);
          // The compressed and the full public key must begin with the same 21 bytes.
          if (!std::equal(packed.begin(), packed.begin() + 21, full.begin())) std::abort();
          break;
        }
        case 2:
          lib.DiffieHellman(x, y);
          break;
        case 3: {
          const Bytes hash = Field(in);
          // Signs hash with x and y as the two key inputs, then verifies under the public key
          // derived from x.
          const Bytes sig = lib.SignNybergRueppel(hash, x, y);
          if (!lib.VerifyNybergRueppel(sig, hash, lib.PublicKey(x, (op & 0x80) != 0))) std::abort();
          break;
        }
        case 4: {
          const Bytes key = Field(in);
          lib.VerifyNybergRueppel(x, y, key);
          break;
        }
        default:
          lib.PublicKey(x, (op & 0x80) != 0);
          break;
      }
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kx::fuzz::FuzzInput in({data, size});
  const std::uint8_t control = in.Byte();
  // Bit 2 picks a curve from the input; control % 3 picks the library. For example, 0x05 gives 5 %
  // 3 = 2, so EC-161, with the curve taken from the input. An empty input reads control 0 and
  // loads the EC-167 known curve with no operations.
  const bool fromInput = (control & 0x04) != 0;
  switch (control % 3) {
    case 0:
      RunEc2m(kx::kEc167Profile, in, fromInput);
      break;
    case 1:
      RunEc2m(kx::kEc211Profile, in, fromInput);
      break;
    default:
      RunEc161(in, fromInput);
      break;
  }
  return 0;
}
