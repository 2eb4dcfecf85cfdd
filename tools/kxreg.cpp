// kxreg: reads, sets and deletes values of the runtime's registry store, so settings such as
// the reader port (KXPORT under Software\Korvex\QuillcardV8) can be made without an editor.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "startup/KXRegistry.h"

namespace {

constexpr char kUsage[] =
    "usage: kxreg [--machine] read KEY NAME\n"
    "       kxreg [--machine] set-number KEY NAME NUMBER\n"
    "       kxreg [--machine] set-string KEY NAME TEXT\n"
    "       kxreg [--machine] delete KEY NAME\n"
    "\n"
    "KEY is a key path with '\\' between the keys, e.g. Software\\Korvex\\QuillcardV8.\n"
    "Values belong to the current user, or with --machine to the local machine.\n"
    "read prints a number in decimal or a string as it is. NUMBER is a 32-bit unsigned\n"
    "value in decimal or, with 0x, in hexadecimal. set creates missing keys.\n"
    "The store lives under $KX_REGISTRY_DIR, else $XDG_CONFIG_HOME/korvex/registry,\n"
    "else ~/.config/korvex/registry.\n";

int Usage(const char* problem) {
  std::fprintf(stderr, "kxreg: %s\n%s", problem, kUsage);
  return 2;
}

bool ParseNumber(const std::string& text, std::uint32_t& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long n = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (*end != '\0' || errno != 0 || n > 0xFFFFFFFFull) return false;
  value = static_cast<std::uint32_t>(n);
  return true;
}

std::string Describe(const kx::KXRegistryException& e) {
  using kx::KXRegistry;
  switch (e.line()) {
    case KXRegistry::kLineOpen:
      return "key not found or not accessible";
    case KXRegistry::kLineDwordType:
    case KXRegistry::kLineStringType:
      return "value has another type";
    default:
      if (e.code() == ENOENT) return "value not found";
      return e.code() > 0 ? std::strerror(e.code()) : "failed";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args)
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  int root = kx::KXRegistry::kCurrentUser;
  if (!args.empty() && args[0] == "--machine") {
    root = kx::KXRegistry::kLocalMachine;
    args.erase(args.begin());
  }
  if (args.empty()) return Usage("no command given");
  const std::string command = args[0];
  const bool set = command == "set-number" || command == "set-string";
  if (command != "read" && command != "delete" && !set)
    return Usage(("unknown command '" + command + "'").c_str());
  if (args.size() != (set ? 4u : 3u)) return Usage("wrong number of arguments");
  const std::string& key = args[1];
  const std::string& name = args[2];
  std::uint32_t number = 0;
  if (command == "set-number" && !ParseNumber(args[3], number))
    return Usage(("not a 32-bit number: '" + args[3] + "'").c_str());
  try {
    kx::KXRegistry registry(root, key, command != "read", set);
    if (command == "read") {
      try {
        std::printf("%u\n", registry.ReadDword(name));
      } catch (const kx::KXRegistryException& e) {
        if (e.line() != kx::KXRegistry::kLineDwordType) throw;
        std::printf("%s\n", registry.ReadString(name).c_str());
      }
    } else if (command == "set-number") {
      registry.SetDword(name, number);
    } else if (command == "set-string") {
      registry.SetString(name, args[3]);
    } else {
      registry.DeleteValue(name);
    }
  } catch (const kx::KXRegistryException& e) {
    std::fprintf(stderr, "kxreg: %s\\%s: %s\n", key.c_str(), name.c_str(), Describe(e).c_str());
    return 1;
  }
  return 0;
}
