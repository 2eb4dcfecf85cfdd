// kxbind [RUNTIME] PROGRAM -o OUTPUT: binds a program (a bundle, or the program of a Windows
// executable) to a runtime executable. kxbind --extract PROGRAM -o BUNDLE writes the program as
// a bundle.
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

#include "image/Bundle.h"
#include "tools/support/Installation.h"
#include "tools/support/ProgramFile.h"
#include "tools/support/RuntimeExecutable.h"
#include "tools/support/ToolFiles.h"

namespace {
constexpr const char* kUsage =
    "usage: kxbind [RUNTIME] PROGRAM -o OUTPUT\n"
    "       kxbind --extract PROGRAM -o BUNDLE\n"
    "Copies RUNTIME (kxrun, bare or with a program bound), drops any bundle bound to it, binds\n"
    "the program and writes an executable OUTPUT (replaced atomically; it must be a regular\n"
    "file if it exists). PROGRAM is a program bundle, an executable with one bound, or a\n"
    "Windows executable holding the program as its KXIR resources (told from its first bytes).\n"
    "Without RUNTIME, the kxrun beside kxbind or the installed one is used.\n"
    "  -o OUTPUT   the executable (or with --extract, the bundle) to write\n"
    "  --extract   write the program PROGRAM holds as a bundle instead of binding it\n"
    "  --help      show this help\n"
    "  --version   print the version\n";
}

int main(int argc, char** argv) {
  std::string runtime, bundlePath, output;
  bool extract = false;
  // Positional words fill runtime first and bundlePath second, and a third is rejected; any
  // unrecognised word, even one starting with a dash, is taken as a positional.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::cout << kUsage;
      return 0;
    } else if (!std::strcmp(argv[i], "--version")) {
      return kx::tools::PrintVersion("kxbind");
    } else if (!std::strcmp(argv[i], "--extract")) {
      extract = true;
    } else if (!std::strcmp(argv[i], "-o") && i + 1 < argc) {
      output = argv[++i];
    } else if (runtime.empty()) {
      runtime = argv[i];
    } else if (bundlePath.empty()) {
      bundlePath = argv[i];
    } else {
      std::cerr << "kxbind: unexpected argument " << argv[i] << "\n" << kUsage;
      return 2;
    }
  }
  // With one positional argument it is the program: --extract takes nothing else, and a bind
  // takes the default runtime.
  if (bundlePath.empty()) std::swap(runtime, bundlePath);
  // After the swap, --extract with two positionals leaves runtime set and is rejected. Example:
  // kxbind prog.kxb -o app first puts prog.kxb in runtime; the swap moves it to bundlePath and
  // leaves runtime empty, so the default runtime is used.
  if (bundlePath.empty() || output.empty() || (extract && !runtime.empty())) {
    std::cerr << kUsage;
    return 2;
  }
  using kx::tools::ToolError;
  try {
    // Extraction needs no runtime, so it writes the bundle the program file holds and returns
    // before any runtime is looked up.
    if (extract) {
      const kx::Bundle bundle = kx::tools::ReadProgramFile(bundlePath).bundle;
      kx::tools::ReplaceOutputFile(output, bundle.Serialize(), 0666);
      return 0;
    }
    if (runtime.empty()) runtime = kx::tools::DefaultRuntime();
    // The runtime read is capped by kMaxRuntimeSize, unlike the program read below.
    const kx::Bytes exe = kx::tools::ReadInputFile(runtime, kx::tools::kMaxRuntimeSize);
    std::span<const std::uint8_t> bare;
    try {
      // BareRuntime gives the runtime's bytes without any bundle already bound to it; its errors
      // are rethrown with the runtime path in front so the message names which input failed.
      bare = kx::tools::BareRuntime(exe);
    } catch (const ToolError& e) {
      throw ToolError(runtime + ": " + e.what());
    }
    const kx::Bundle bundle = kx::tools::ReadProgramFile(bundlePath).bundle;
    // Mode 0777, against 0666 for a bundle, lets the bound output be run as an executable.
    kx::tools::ReplaceOutputFile(output, kx::BindBundle(bare, bundle), 0777);
  } catch (const std::exception& e) {
    std::cerr << "kxbind: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
