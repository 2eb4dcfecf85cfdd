// kxbind RUNTIME PROGRAM -o OUTPUT: binds a program (a bundle, or the program of a Windows
// executable) to a runtime executable. kxbind --extract PROGRAM -o BUNDLE writes the program as
// a bundle.
#include <cstring>
#include <iostream>
#include <string>

#include "image/Bundle.h"
#include "tools/support/ProgramFile.h"
#include "tools/support/RuntimeExecutable.h"
#include "tools/support/ToolFiles.h"

namespace {
constexpr const char* kUsage =
    "usage: kxbind RUNTIME PROGRAM -o OUTPUT\n"
    "       kxbind --extract PROGRAM -o BUNDLE\n"
    "Copies RUNTIME (kxrun, bare or with a program bound), drops any bundle bound to it, binds\n"
    "the program and writes an executable OUTPUT (replaced atomically; it must be a regular\n"
    "file if it exists). PROGRAM is a program bundle, an executable with one bound, or a\n"
    "Windows executable holding the program as its KXIR resources (told from its first bytes).\n"
    "--extract writes the program PROGRAM holds as a bundle instead.\n";
}

int main(int argc, char** argv) {
  std::string runtime, bundlePath, output;
  bool extract = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::cout << kUsage;
      return 0;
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
  if (extract && bundlePath.empty()) std::swap(runtime, bundlePath);
  if ((!extract && runtime.empty()) || (extract && !runtime.empty()) || bundlePath.empty() ||
      output.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  using kx::tools::ToolError;
  try {
    if (extract) {
      const kx::Bundle bundle = kx::tools::ReadProgramFile(bundlePath).bundle;
      kx::tools::ReplaceOutputFile(output, bundle.Serialize(), 0666);
      return 0;
    }
    const kx::Bytes exe = kx::tools::ReadInputFile(runtime, kx::tools::kMaxRuntimeSize);
    std::span<const std::uint8_t> bare;
    try {
      bare = kx::tools::BareRuntime(exe);
    } catch (const ToolError& e) {
      throw ToolError(runtime + ": " + e.what());
    }
    const kx::Bundle bundle = kx::tools::ReadProgramFile(bundlePath).bundle;
    kx::tools::ReplaceOutputFile(output, kx::BindBundle(bare, bundle), 0777);
  } catch (const std::exception& e) {
    std::cerr << "kxbind: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
