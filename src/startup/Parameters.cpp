/*
 * Copies the parameter list into machine memory. Each parameter's bytes go into a RAM block of its
 * own. The machine then receives the parameter count, a one-based array whose descriptor bounds
 * run from 1 to that count, and a block of 32-bit handles, one per parameter in order. Any
 * allocation that returns 0 ends the run with FatalError.
 */
#include "startup/Parameters.h"

#include <cstring>

#include "base/Exceptions.h"
#include "machine/Machine.h"

namespace kx {
namespace {

std::uint32_t AllocateOrFail(TerminalMachine& machine, std::uint32_t n) {
  const std::uint32_t block = machine.AllocateRamBlock(n);
  // A block address of 0 means the allocation failed.
  if (block == 0) throw FatalError("Command-line parameters: not enough memory");
  return block;
}

}  // namespace

void StoreParameters(TerminalMachine& machine, const std::vector<std::string>& parameters) {
  std::vector<std::uint32_t> handles;
  handles.reserve(parameters.size());
  for (const std::string& parameter : parameters) {
    // The block's heap header holds its size; its low half is the string's length word.
    const auto length = static_cast<std::uint32_t>(parameter.size());
    const std::uint32_t block = AllocateOrFail(machine, length);
    if (length != 0) std::memcpy(machine.Span(block, length), parameter.data(), length);
    // The handle stored for a string is the address of its length word, two bytes before its
    // content.
    handles.push_back(block - 2);
  }
  // The count is set even when it is 0; only then are the descriptor and the handle array left
  // unwritten.
  machine.SetSysWord(sys::kNParams, static_cast<std::uint16_t>(handles.size()));
  if (handles.empty()) return;
  const std::uint32_t descriptor = machine.dataStart + sys::kParamsDescriptor;
  machine.Write32(ArrayDescriptor::LowerBoundAt(descriptor, 0), 1);
  machine.Write32(ArrayDescriptor::UpperBoundAt(descriptor, 0),
                  static_cast<std::uint32_t>(handles.size()));
  const std::uint32_t data =
      AllocateOrFail(machine, 4 * static_cast<std::uint32_t>(handles.size()));
  machine.Write32(std::uint64_t{descriptor} + ArrayDescriptor::kDataAddressOffset, data);
  // Handle i sits at data + 4 * i, so parameter 1 is at offset 0.
  for (std::size_t i = 0; i < handles.size(); ++i) machine.Write32(data + 4 * i, handles[i]);
}

}  // namespace kx
