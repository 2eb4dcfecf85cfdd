// kxdis FILE: lists a bundle or a bound executable as assembly that kxasm accepts again.
#include <cstring>
#include <iostream>
#include <string>

#include "machine/Assembler.h"
#include "machine/Bundle.h"
#include "protocol/Exceptions.h"
#include "tools/support/ToolFiles.h"

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::cout << "usage: kxdis FILE\n"
                 "Lists a program bundle, or the bundle bound to an executable, as assembly that\n"
                 "kxasm turns back into the same bundle.\n";
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: kxdis FILE\n";
    return 2;
  }
  const std::string path = argv[1];
  try {
    const kx::Bytes file = kx::tools::ReadInputFile(path);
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
