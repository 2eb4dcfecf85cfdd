// Library 13 (EC-p) on the calling convention: arguments read from the stack, the curve
// functions of PrimeCurveLibrary, results written back. LibError codes 0x4Dxx.
#include <cctype>
#include <string>

#include "libraries/LibraryTable.h"
#include "libraries/PrimeCurveLibrary.h"
#include "machine/RandomGenerator.h"

namespace kx {
namespace {

// A program's file name as a host path: '\' separates like '/', and a leading drive "C:" (the
// one host drive) is dropped. Another drive letter names no file (empty path).
std::string HostFileName(std::span<const std::uint8_t> name) {
  std::string s(name.begin(), name.end());
  s = s.substr(0, s.find('\0'));
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    if (s[0] != 'C' && s[0] != 'c') return {};
    s.erase(0, 2);
  }
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

class EcpLibrary : public Library {
 public:
  void Call(LibraryCall& call) override {
    switch (call.function()) {
      case 1:  // number% (SP-2)
        return lib_.SelectCurve(call.Integer(2));
      case 2: {  // filename$ (SP-6)
        const std::string path = HostFileName(call.String(6));
        if (path.empty()) throw LibErrorException(PrimeCurveLibrary::kCannotOpen);
        return lib_.LoadCurveFile(path);
      }
      case 3:  // bits% (SP-2)
        return call.SetInteger(2, static_cast<std::int16_t>(lib_.FieldBits()));
      case 4: {  // d$ (SP-12), Q$ (SP-6)
        const auto pair = lib_.GenerateKeyPair();
        call.SetString(12, pair.privateKey);
        return call.SetString(6, pair.publicKey);
      }
      case 5:  // d$ (SP-12), Q$ (SP-6)
        return call.SetString(6, lib_.PublicKey(call.StringCopy(12)));
      case 6:  // P$ (SP-6, read and replaced)
        return call.SetString(6, lib_.Compress(call.StringCopy(6)));
      case 7:  // P$ (SP-6, read and replaced)
        return call.SetString(6, lib_.Decompress(call.StringCopy(6)));
      case 8:  // d$ (SP-18), P$ (SP-12), secret$ (SP-6)
        return call.SetString(6, lib_.DiffieHellman(call.StringCopy(18), call.StringCopy(12)));
      case 9:  // hash$ (SP-18), d$ (SP-12), sig$ (SP-6)
        return call.SetString(6, lib_.SignNybergRueppel(call.StringCopy(18), call.StringCopy(12)));
      case 10:  // result (SP-20), hash$ (SP-18), Q$ (SP-12), sig$ (SP-6)
        call.SetInteger(20, 0);
        if (lib_.VerifyNybergRueppel(call.StringCopy(18), call.StringCopy(12),
                                     call.StringCopy(6))) {
          call.SetInteger(20, -1);
        }
        return;
      case 11:  // hash$ (SP-18), d$ (SP-12), sig$ (SP-6)
        return call.SetString(6, lib_.SignEcdsa(call.StringCopy(18), call.StringCopy(12)));
      case 12:  // result (SP-20), hash$ (SP-18), Q$ (SP-12), sig$ (SP-6)
        call.SetInteger(20, 0);
        if (lib_.VerifyEcdsa(call.StringCopy(18), call.StringCopy(12), call.StringCopy(6))) {
          call.SetInteger(20, -1);
        }
        return;
      case 13:  // P$ (SP-12, read and replaced), R$ (SP-6)
        return call.SetString(12, lib_.AddPoints(call.StringCopy(12), call.StringCopy(6)));
      case 14:  // P$ (SP-12, read and replaced), k$ (SP-6)
        return call.SetString(12, lib_.MultiplyPoint(call.StringCopy(12), call.StringCopy(6)));
      default:
        call.BadFunction();
    }
  }

 private:
  PrimeCurveLibrary lib_{RandomGenerator::Instance()};
};

}  // namespace

std::unique_ptr<Library> MakeEcpLibrary() { return std::make_unique<EcpLibrary>(); }

}  // namespace kx
