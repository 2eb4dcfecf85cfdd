/*
 * Creates every library whose row has a factory and dispatches each call to it, turning a thrown
 * library status into LibError.
 */
#include "libraries/LibraryTable.h"

#include "protocol/Exceptions.h"

namespace kx {

// The row index is the library number, so slot 17 has no row.
static_assert(std::size(kLibraryRows) == kLibrarySlots - 1, "slot 17 is the one empty slot");

LibraryTable::LibraryTable() {
  for (const LibraryRow& row : kLibraryRows)
    if (row.make != nullptr) slots_[row.number] = row.make();
}

LibraryTable::~LibraryTable() = default;

void LibraryTable::Call(TerminalMachine& machine, std::uint8_t library, std::uint8_t function) {
  if (library >= std::size(kLibraryRows)) machine.RaisePCodeError(pcBadSystemCall);
  const LibraryRow& row = kLibraryRows[library];
  Library* const target = slots_[library].get();
  if (target == nullptr) {
    // Reports PC as the operand address minus one.
    throw FatalError::Format(
        "Internal error: library %u (%s) is not built in this runtime, at PC=%04X",
        static_cast<unsigned>(library), row.name,
        static_cast<unsigned>(machine.operandAddress - 1));
  }
  LibraryCall call(machine, function, row.errorByte);
  try {
    target->Call(call);
  } catch (const LibErrorException& e) {
    // Only a library status is caught here; any other exception reaches the interpreter.
    machine.SetSysWord(sys::kLibError, e.code());
  }
}

}  // namespace kx
