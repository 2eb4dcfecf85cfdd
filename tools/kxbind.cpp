// kxbind [RUNTIME] BUNDLE -o OUTPUT: binds a program bundle to a runtime executable.
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

#include "image/Bundle.h"
#include "tools/support/Installation.h"
#include "tools/support/RuntimeExecutable.h"
#include "tools/support/ToolFiles.h"

namespace {
constexpr const char* kUsage =
    "usage: kxbind [RUNTIME] BUNDLE -o OUTPUT\n"
    "Copies RUNTIME (kxrun, bare or with a program bound), drops any bundle bound to it, binds\n"
    "BUNDLE and writes an executable OUTPUT (replaced atomically; it must be a regular file if\n"
    "it exists). Without RUNTIME, the kxrun beside kxbind or the installed one is used.\n"
    "  -o OUTPUT   the executable to write\n"
    "  --help      show this help\n"
    "  --version   print the version\n";
}

int main(int argc, char** argv) {
  std::string runtime, bundlePath, output;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::cout << kUsage;
      return 0;
    } else if (!std::strcmp(argv[i], "--version")) {
      return kx::tools::PrintVersion("kxbind");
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
  if (runtime.empty() || output.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  using kx::tools::ToolError;
  try {
    if (bundlePath.empty()) bundlePath = std::exchange(runtime, kx::tools::DefaultRuntime());
    const kx::Bytes exe = kx::tools::ReadInputFile(runtime, kx::tools::kMaxRuntimeSize);
    std::span<const std::uint8_t> bare;
    try {
      bare = kx::tools::BareRuntime(exe);
    } catch (const ToolError& e) {
      throw ToolError(runtime + ": " + e.what());
    }
    kx::Bundle bundle;
    try {
      bundle = kx::Bundle::Parse(kx::tools::ReadInputFile(bundlePath));
    } catch (const kx::BundleFormatError& e) {
      throw ToolError(bundlePath + ": " + e.what());
    }
    kx::tools::ReplaceOutputFile(output, kx::BindBundle(bare, bundle), 0777);
  } catch (const std::exception& e) {
    std::cerr << "kxbind: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
