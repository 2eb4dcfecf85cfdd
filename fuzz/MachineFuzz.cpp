// Fuzz target: the input becomes a program image, which is loaded and run with an
// instruction budget. Every outcome must be a defined one: normal end, a fatal message, a
// file error of the loader, the budget running out. A crash, a hang beyond the budget or a
// sanitizer report is a finding.
// Input: see MachineImage.h.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "MachineImage.h"
#include "base/Exceptions.h"
#include "machine/ImageLoader.h"

namespace {

class FuzzMachine : public kx::ResourceTerminalMachine {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kx::BundleResources resources(kx::fuzz::ImageFrom(data, size));
  FuzzMachine machine;
  try {
    machine.LoadImage(resources);
    if (machine.MemorySize() > (64u << 20)) return 0;  // keep the fuzzer's memory bounded
    machine.Reset(false);
    machine.RunFor(20000);
  } catch (const kx::FatalError&) {
  } catch (const kx::FileException&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
