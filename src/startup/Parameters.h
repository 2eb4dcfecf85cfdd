// Storing the command-line parameters in machine memory: a one-based array of dynamic
// strings described by the system area's parameter descriptor, and nParams.
#pragma once

#include <string>
#include <vector>

namespace kx {

class TerminalMachine;

// Throws FatalError "Command-line parameters: not enough memory" when the RAM heap (and its
// temporary EEPROM fallback) has no room.
void StoreParameters(TerminalMachine& machine, const std::vector<std::string>& parameters);

}  // namespace kx
