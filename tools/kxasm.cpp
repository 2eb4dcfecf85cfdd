// kxasm SOURCE -o BUNDLE: assembles a Terminal program into a program bundle.
#include <cstring>
#include <iostream>
#include <string>

#include "base/Exceptions.h"
#include "toolchain/Assembler.h"
#include "tools/support/Installation.h"
#include "tools/support/ToolFiles.h"

namespace {

constexpr const char* kUsage =
    "usage: kxasm SOURCE -o BUNDLE [--stack]\n"
    "Assembles P-code assembly into a program bundle that kxbind binds to a runtime.\n"
    "  -o BUNDLE   output file (replaced atomically, never the source itself)\n"
    "  --stack     print the deepest stack the code can reach\n"
    "  --help      show this help\n"
    "  --version   print the version\n";

}  // namespace

int main(int argc, char** argv) {
  std::string source, output;
  bool reportStack = false;
  // Arguments are checked in order, so a -o with no following value, or a second non-option word,
  // falls through to the unexpected-argument error and exit status 2.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::cout << kUsage;
      return 0;
    } else if (!std::strcmp(argv[i], "--version")) {
      return kx::tools::PrintVersion("kxasm");
    } else if (!std::strcmp(argv[i], "-o") && i + 1 < argc) {
      output = argv[++i];
    } else if (!std::strcmp(argv[i], "--stack")) {
      reportStack = true;
    } else if (source.empty() && argv[i][0] != '-') {
      source = argv[i];
    } else {
      std::cerr << "kxasm: unexpected argument " << kx::PrintableText(argv[i]) << "\n" << kUsage;
      return 2;
    }
  }
  // Both a source and an output are required; missing either prints only the usage text and exits
  // with status 2.
  if (source.empty() || output.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    // The output is compared with the source both as a string and by SameFile, which also catches
    // another spelling of the same path, before anything is read or replaced.
    if (output == source || kx::tools::SameFile(source, output))
      throw kx::tools::ToolError(output + ": is the source file; give another output");
    const kx::Bytes text = kx::tools::ReadInputFile(source);
    kx::Assembly assembly;
    // Assembly errors are caught here rather than by the outer handler so the message can carry
    // the source line, in the form SOURCE:LINE: message, with exit status 1.
    try {
      assembly =
          kx::Assemble(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (const kx::AssemblyError& e) {
      std::cerr << kx::PrintableText(source) << ":" << e.line() << ": " << e.what() << "\n";
      return 1;
    }
    // The bundle is written before the stack report, so --stack prints only after the file has
    // been replaced; maxStackDepth is empty when some path has no fixed stack effect.
    kx::tools::ReplaceOutputFile(output, assembly.bundle.Serialize(), 0666);
    if (reportStack) {
      if (assembly.maxStackDepth)
        std::cout << "maximum stack depth: " << *assembly.maxStackDepth << " bytes\n";
      else
        std::cout << "maximum stack depth: unknown (a path has no fixed stack effect)\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "kxasm: " << kx::PrintableText(e.what()) << "\n";
    return 1;
  }
  return 0;
}
