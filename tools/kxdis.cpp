// kxdis FILE: lists a bundle or a bound executable as assembly that kxasm accepts again.
#include <cstring>
#include <iostream>
#include <string>

#include "base/Exceptions.h"
#include "image/Bundle.h"
#include "toolchain/Assembler.h"
#include "tools/support/Installation.h"
#include "tools/support/ToolFiles.h"

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::cout << "usage: kxdis FILE\n"
                 "Lists a program bundle, or the bundle bound to an executable, as assembly that\n"
                 "kxasm turns back into the same bundle.\n"
                 "  --help      show this help\n"
                 "  --version   print the version\n";
    return 0;
  }
  if (argc == 2 && !std::strcmp(argv[1], "--version")) return kx::tools::PrintVersion("kxdis");
  if (argc != 2) {
    std::cerr << "usage: kxdis FILE\n";
    return 2;
  }
  const std::string path = argv[1];
  try {
    const kx::Bytes file = kx::tools::ReadInputFile(path, kx::tools::kMaxRuntimeSize);
    std::span<const std::uint8_t> body(file);
    try {
      if (const auto bound = kx::SplitBoundFile(file); bound.bundle) body = *bound.bundle;
      std::cout << kx::Disassemble(kx::Bundle::Parse(body));
    } catch (const kx::BundleFormatError& e) {
      throw kx::tools::ToolError(path + ": " + e.what());
    }
  } catch (const std::exception& e) {
    std::cerr << "kxdis: " << kx::PrintableText(e.what()) << "\n";
    return 1;
  }
  return 0;
}
