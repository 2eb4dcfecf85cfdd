// CARDCMD end to end: a P-code program sends the UID command to the virtual card through the
// real PC/SC stack (pcscd, vpcd, kxvcard) and reads the UID and 9000 from its stack.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "machine/SystemArea.h"
#include "base/Codes.h"
#include "readers/PcscService.h"
#include "readers/ProcessorCardReader.h"
#include "readers/ReaderFactory.h"
#include "services/MachineCard.h"
#include "support/FakeReader.h"
#include "support/PcscStack.h"
#include "support/ProgramFixture.h"
#include "support/StatusWord.h"

namespace kx::test {
namespace {

TEST(CardCommandPcscTest, UidCommandThroughTheRealStack) {
  if (!PcscStackAvailable()) GTEST_SKIP() << "pcscd or vsmartcard-vpcd not installed";
  char registry[] = "/tmp/kx-cardcmd-registry.XXXXXX";
  ASSERT_NE(::mkdtemp(registry), nullptr);
  ::setenv("KX_REGISTRY_DIR", registry, 1);
  ::unsetenv("KX_PCSC_LIBRARY");
  PcscStack stack;
  ASSERT_TRUE(stack.ok()) << stack.error();
  PcscService service;
  StandardReaderFactory factory{service};

  // GET DATA (UID): form 00, kind 1, a 7-byte data area for the response, Le 7.
  const std::string code =
      " PUSHB 0xFF\n PUSHB 0xCA\n PUSHB 0\n PUSHB 0\n PUSHB 0\n"
      " PUSHB 0\n PUSHB 0\n PUSHB 0\n PUSHB 0\n PUSHB 0\n PUSHB 0\n PUSHB 0\n"
      " PUSHB 7\n CARDCMD 1, 7\n";
  auto machine = LoadProgram(code + " END\n", factory);
  InstallMachineServices(*machine);
  machine->SetSysByte(sys::kComPort, 101);
  auto& reader = dynamic_cast<ProcessorCardReader&>(*machine->Readers().GetReader(101));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (SwOf([&] { reader.CheckCard(); }) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reader.ColdReset();

  const RunOutcome outcome = RunProgram(*machine, 14);
  ASSERT_TRUE(outcome.budgetExhausted) << outcome.fatal;
  EXPECT_EQ(StackBytes(*machine), HexBytes("9000 04A1B2C3D4E5F6"));
  EXPECT_EQ(machine->SysWord(sys::kSW1SW2), 0x9000);
  EXPECT_EQ(machine->SysWord(sys::kResponseLength), 7);
  machine.reset();
  std::filesystem::remove_all(registry);
}

}  // namespace
}  // namespace kx::test
