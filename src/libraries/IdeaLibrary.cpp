// Library 6: one IDEA block. 100 encrypts, 200 decrypts; out$ (SP-18), key$ (SP-12), in$ (SP-6):
// the first 8 bytes of in$ under the first 16 bytes of key$, 8 bytes into out$. LibError 0x4301
// for a key shorter than 16 bytes or an input shorter than 8.
#include <algorithm>

#include "crypto/Idea.h"
#include "libraries/LibraryTable.h"

namespace kx {
namespace {

class IdeaLibrary : public Library {
 public:
  void Call(LibraryCall& call) override {
    const bool encrypt = call.function() == 100;
    if (!encrypt && call.function() != 200) call.BadFunction();
    const auto key = call.String(12);
    const auto in = call.String(6);
    if (key.size() < Idea::kKeySize || in.size() < Idea::kBlockSize) call.Fail(0x01);
    std::uint8_t block[Idea::kBlockSize];
    std::copy_n(in.begin(), Idea::kBlockSize, block);
    idea_.SetKey(key.data());
    if (encrypt) {
      idea_.EncryptBlock(block);
    } else {
      idea_.DecryptBlock(block);
    }
    call.SetString(18, block);
  }

 private:
  Idea idea_;
};

}  // namespace

std::unique_ptr<Library> MakeIdeaLibrary() { return std::make_unique<IdeaLibrary>(); }

}  // namespace kx
