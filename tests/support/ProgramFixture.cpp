#include "support/ProgramFixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "libraries/LibraryTable.h"
#include "protocol/Exceptions.h"

namespace kx::test {

std::string WithStandardLayout(const std::string& code) {
  if (code.find(".memory") != std::string::npos) return code;
  return ".memory 0x4000\n.entry start\n.code\nstart:\n" + code +
         "\n.data 0x2000, 0x1000\n.block 0x2000\n"
         "    .long 0, 0x2800, 0x3000, 0x3000\n"
         ".block 0x2800\n    .long 0x800007FC\n"
         ".eepr 0x3000, 0x1000\n.block 0x3000\n    .long 0x80000FFC\n";
}

std::unique_ptr<TestMachine> LoadProgram(const std::string& source) {
  auto m = std::make_unique<TestMachine>();
  BundleResources resources(Assemble(WithStandardLayout(source)).bundle);
  m->LoadImage(resources);
  m->console = &m->screen;
  m->libraries = std::make_unique<LibraryTable>();
  m->Reset(false);
  return m;
}

RunOutcome RunProgram(TestMachine& m, std::uint64_t budget) {
  RunOutcome outcome;
  try {
    outcome.ended = m.RunFor(budget);
    outcome.budgetExhausted = !outcome.ended;
  } catch (const FatalError& e) {
    outcome.fatal = e.what();
  } catch (...) {
    outcome.otherException = true;
  }
  return outcome;
}

std::string PCodeErrorOf(const RunOutcome& r) {
  const std::string prefix = "PCode error ";
  if (r.fatal.rfind(prefix, 0) != 0) return r.ended ? "ended" : r.fatal;
  return r.fatal.substr(prefix.size(), r.fatal.find(' ', prefix.size()) - prefix.size());
}

std::vector<std::uint8_t> StackBytes(TestMachine& m) {
  if (m.sp < m.codeLength) return {};
  return std::vector<std::uint8_t>(m.Memory() + m.codeLength, m.Memory() + m.sp);
}

std::string BinaryPath(const std::string& name) { return std::string(KX_BINARY_DIR) + "/" + name; }

ProcessOutcome RunBound(const std::string& source, const std::vector<std::string>& args) {
  return RunBoundBundle(Assemble(WithStandardLayout(source)).bundle, args);
}

ProcessOutcome RunBoundBundle(const Bundle& bundle, const std::vector<std::string>& args) {
  char dir[] = "/tmp/kxtestXXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string base = dir;
  {
    std::ofstream out(base + "/prog.kxb", std::ios::binary);
    const Bytes bytes = bundle.Serialize();
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  std::string command = BinaryPath("kxbind") + " " + BinaryPath("kxrun") + " " + base +
                        "/prog.kxb -o " + base + "/prog && cd " + base + " && ./prog";
  for (const auto& a : args) command += " '" + a + "'";
  command += " </dev/null 2>&1";
  ProcessOutcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    outcome.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::system(("rm -rf " + base).c_str());
  return outcome;
}

}  // namespace kx::test
