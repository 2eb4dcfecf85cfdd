// The terminal calls: SYSCALL selectors 0x40..0x59, what only the terminal gives a program
// (screen, keys, card readers, trace file, random seed, DES, key files, bit shifts, the
// overflow switch). Each takes its operands from the machine's stack.
//
// Reader calls with a status result (ReaderName, TestCard, CardReset, ReleaseReader) push
// swCardReaderError, run their steps, and leave the final SW1SW2 in the pushed Integer:
// 9000 on success, the status word of a CommsException that ended the steps otherwise.
#pragma once

#include <ctime>
#include <string>

#include "machine/TerminalCallPort.h"

namespace kx {

class PcscService;

class TerminalCalls : public TerminalCallPort {
 public:
  // pcsc: the PC/SC state whose reader list the reader-count and reader-name calls give.
  explicit TerminalCalls(PcscService& pcsc);
  void Call(TerminalMachine& machine, std::uint8_t selector) override;

 private:
  void PcscReaderCount(TerminalMachine& m);
  void PcscReaderName(TerminalMachine& m);
  PcscService& pcsc_;
};

// "Wed Jan 02 02:03:55 1980": weekday, month, zero-padded day, time and year in the C
// locale's names, whatever the user's locale; 24 characters for years of four digits.
std::string AscTime(const std::tm& time);

}  // namespace kx
