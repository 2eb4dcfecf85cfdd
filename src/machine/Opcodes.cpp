/*
 * Looks up opcode numbers by mnemonic and maps system call selectors to their names and back,
 * ignoring case, by linear scans over tables built from the instruction and selector lists.
 */
#include "machine/Opcodes.h"

#include <strings.h>

#include <string>

#include "machine/SysCallTable.h"

namespace kx {

int FindOpcode(std::string_view mnemonic) {
  // strcasecmp needs a NUL-terminated string, which a string_view need not be.
  const std::string name(mnemonic);
  for (int op = 0; op < kOpcodeCount; ++op) {
    // The scan runs upward, so the lowest matching number wins.
    if (IsExecutable(op) && strcasecmp(kOpcodes[op].mnemonic, name.c_str()) == 0) return op;
  }
  return -1;
}

namespace {
struct SelectorName {
  std::uint8_t selector;
  const char* name;
};
#define KX_SELECTOR_ENTRY(selector, Name) {selector, #Name},
constexpr SelectorName kSelectorNames[] = {KX_SYSCALL_SELECTORS(KX_SELECTOR_ENTRY)};
#undef KX_SELECTOR_ENTRY
}  // namespace

const char* SysCallName(std::uint8_t selector) {
  for (const auto& entry : kSelectorNames) {
    if (entry.selector == selector) return entry.name;
  }
  // A selector missing from the list has no name.
  return nullptr;
}

int SysCallByName(const char* name) {
  for (const auto& entry : kSelectorNames) {
    if (strcasecmp(entry.name, name) == 0) return entry.selector;
  }
  return -1;
}

}  // namespace kx
