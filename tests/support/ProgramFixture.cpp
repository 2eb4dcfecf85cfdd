/*
 * Turns assembly text into a loaded, reset TestMachine and runs it, folding however the run ends
 * into a RunOutcome. WithStandardLayout wraps bare code in the standard memory layout, and
 * LoadProgram, RunBound and RunBoundFed all pass their source through it.
 * ExpectTranslatedLikePlain loads the same source twice, runs one machine on the plain loop and
 * one through a TranslationCache, and compares their state. The RunBound family serializes the
 * bundle into a temporary directory, binds it with kxrun using kxbind, runs the result in a shell
 * and collects its exit status and output.
 */
#include "support/ProgramFixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/Exceptions.h"
#include "libraries/LibraryTable.h"
#include "machine/TranslationCache.h"
#include "services/TerminalCalls.h"

namespace kx::test {

std::string WithStandardLayout(const std::string& code) {
  // A source that declares its own .memory passes through unchanged, so a test can give its own
  // layout.
  if (code.find(".memory") != std::string::npos) return code;
  return ".memory 0x4000\n.entry start\n.code\nstart:\n" + code +
         "\n.data 0x2000, 0x1000\n.block 0x2000\n"
         "    .long 0, 0x2800, 0x3000, 0x3000\n"
         ".block 0x2800\n    .long 0x800007FC\n"
         ".eepr 0x3000, 0x1000\n.block 0x3000\n    .long 0x80000FFC\n";
}

std::unique_ptr<TestMachine> LoadProgram(const std::string& source, ReaderFactory& factory) {
  auto m = std::make_unique<TestMachine>(factory);
  // Console, library table and terminal calls are installed after LoadImage, and Reset(false) is
  // the last step.
  BundleResources resources(Assemble(WithStandardLayout(source)).bundle);
  m->LoadImage(resources);
  m->console = &m->screen;
  m->libraries = std::make_unique<LibraryTable>();
  m->terminalCalls = std::make_unique<TerminalCalls>(DefaultPcscService());
  m->Reset(false);
  return m;
}

namespace {
template <typename F>
RunOutcome Outcome(F&& run) {
  // A fresh RunOutcome goes to the callback. A FatalError's text lands in fatal and any other
  // exception sets otherException. Fields the callback set before the throw are kept.
  RunOutcome outcome;
  try {
    run(outcome);
  } catch (const FatalError& e) {
    outcome.fatal = e.what();
  } catch (...) {
    outcome.otherException = true;
  }
  return outcome;
}
}  // namespace

RunOutcome RunProgram(TestMachine& m, std::uint64_t budget) {
  return Outcome([&](RunOutcome& outcome) {
    // RunFor reports whether the program ended within the budget, so when no exception escapes
    // exactly one of ended and budgetExhausted is true.
    outcome.ended = m.RunFor(budget);
    outcome.budgetExhausted = !outcome.ended;
  });
}

RunOutcome RunProduction(TestMachine& m) {
  return Outcome([&](RunOutcome& outcome) {
    // ended is set only if Run returns normally; a program that never ends keeps the test waiting,
    // since Run has no budget.
    m.Run();
    outcome.ended = true;
  });
}

std::size_t ExpectTranslatedLikePlain(const std::string& source,
                                      const std::function<void(TestMachine&)>& setup) {
  auto plain = LoadProgram(source);
  auto fast = LoadProgram(source);
  plain->translate = false;
  // With hotThreshold 1, a PC is translated the first time it is reached.
  fast->translations = std::make_unique<TranslationCache>(*fast);
  fast->translations->hotThreshold = 1;
  // The same setup runs on both machines, so they differ only in translation.
  if (setup) {
    setup(*plain);
    setup(*fast);
  }
  const RunOutcome p = RunProduction(*plain);
  const RunOutcome f = RunProduction(*fast);
  EXPECT_EQ(f.ended, p.ended);
  EXPECT_EQ(f.fatal, p.fatal);
  EXPECT_EQ(f.otherException, p.otherException);
  EXPECT_EQ(fast->pc, plain->pc);
  EXPECT_EQ(fast->sp, plain->sp);
  EXPECT_EQ(fast->fp, plain->fp);
  EXPECT_EQ(fast->inHandler, plain->inHandler);
  EXPECT_EQ(fast->screen.moves, plain->screen.moves);
  EXPECT_EQ(fast->mirroredX, plain->mirroredX);
  EXPECT_EQ(fast->mirroredY, plain->mirroredY);
  EXPECT_EQ(fast->MemorySize(), plain->MemorySize());
  if (fast->MemorySize() == plain->MemorySize()) {
    const std::uint32_t n = plain->MemorySize();
    std::uint32_t first = 0;
    while (first < n && fast->Memory()[first] == plain->Memory()[first]) ++first;
    EXPECT_EQ(first, n) << "memory differs first at " << first;
  }
  return fast->translations->BlockCount();
}

std::string PCodeErrorOf(const RunOutcome& r) {
  const std::string prefix = "PCode error ";
  // rfind(prefix, 0) is a starts-with test. "PCode error 19 at 0x10" yields the text up to the
  // next space, "19". With no space, find returns npos and substr takes the rest.
  if (r.fatal.rfind(prefix, 0) != 0) return r.ended ? "ended" : r.fatal;
  return r.fatal.substr(prefix.size(), r.fatal.find(' ', prefix.size()) - prefix.size());
}

std::vector<std::uint8_t> StackBytes(TestMachine& m) {
  // An SP below the end of the code gives an empty result instead of a reversed range.
  if (m.sp < m.codeLength) return {};
  return std::vector<std::uint8_t>(m.Memory() + m.codeLength, m.Memory() + m.sp);
}

std::string BinaryPath(const std::string& name) { return std::string(KX_BINARY_DIR) + "/" + name; }

ProcessOutcome RunBound(const std::string& source, const std::vector<std::string>& args) {
  return RunBoundBundle(Assemble(WithStandardLayout(source)).bundle, args);
}

ProcessOutcome RunBoundBundle(const Bundle& bundle, const std::vector<std::string>& args) {
  return RunBoundBundleFed(bundle, args, "", false);
}

ProcessOutcome RunBoundFed(const std::string& source, const std::string& input, bool throughPipe) {
  char name[] = "/tmp/kxinputXXXXXX";
  // mkstemp creates a uniquely named file. Its descriptor is closed at once and the file is
  // rewritten by name.
  const int fd = ::mkstemp(name);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(name, std::ios::binary)
      .write(input.data(), static_cast<std::streamsize>(input.size()));
  const ProcessOutcome outcome =
      RunBoundBundleFed(Assemble(WithStandardLayout(source)).bundle, {}, name, throughPipe);
  std::remove(name);
  return outcome;
}

ProcessOutcome RunBoundBundleFed(const Bundle& bundle, const std::vector<std::string>& args,
                                 const std::string& inputFile, bool throughPipe) {
  char dir[] = "/tmp/kxtestXXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string base = dir;
  {
    // The inner scope closes the stream, so the bundle is on disk before kxbind reads it.
    std::ofstream out(base + "/prog.kxb", std::ios::binary);
    const Bytes bytes = bundle.Serialize();
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const std::string input = inputFile.empty() ? "/dev/null" : inputFile;
  // The && chain stops at the first failing step, and the status is then that step's.
  std::string command = BinaryPath("kxbind") + " " + BinaryPath("kxrun") + " " + base +
                        "/prog.kxb -o " + base + "/prog && cd " + base + " && " +
                        (throughPipe ? "cat '" + input + "' | ./prog" : "./prog");
  // Each argument is wrapped in single quotes, so the shell does not split it on spaces.
  for (const auto& a : args) command += " '" + a + "'";
  if (!throughPipe) command += " <'" + input + "'";
  // Standard error joins standard output, so output also holds error messages.
  command += " 2>&1";
  ProcessOutcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    outcome.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  // Only a normal exit gives a status; a run ended by a signal gives -1.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::system(("rm -rf " + base).c_str());
  return outcome;
}

}  // namespace kx::test
