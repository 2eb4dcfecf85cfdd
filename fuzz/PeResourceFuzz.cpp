// Fuzz target: a Windows executable in. The reader either finds the five program resources or
// throws WindowsExecutableError; every resource it finds lies inside the input and is not
// empty, and the bundle made of them survives its own format and is loaded by the runtime's
// loader or refused with a file error. Seeds: the executables under tests/data/image/windows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>

#include "base/ByteOrder.h"
#include "base/Exceptions.h"
#include "image/WindowsExecutable.h"
#include "machine/ImageLoader.h"

namespace {

class FuzzMachine : public kx::ResourceTerminalMachine {};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  kx::Bundle bundle;
  try {
    for (const kx::WindowsResource& r : kx::FindProgramResources(file)) {
      Check(!r.data.empty() && r.data.data() >= data &&
            r.data.data() + r.data.size() <= data + size);
    }
    bundle = kx::ProgramFromWindowsExecutable(file);
  } catch (const kx::WindowsExecutableError&) {
    return 0;
  }
  const kx::Bytes bytes = bundle.Serialize();
  Check(kx::Bundle::Parse(bytes).Serialize() == bytes);
  // The loader allocates the memory VMTP asks for; keep the fuzzer's memory bounded.
  const kx::Bytes& vmtp = *bundle.Find("VMTP");
  if (vmtp.size() >= 6 && kx::le::Load32(vmtp.data() + 2) > (16u << 20)) return 0;
  kx::BundleResources resources(std::move(bundle));
  FuzzMachine machine;
  try {
    machine.LoadImage(resources);
  } catch (const kx::FileException&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
