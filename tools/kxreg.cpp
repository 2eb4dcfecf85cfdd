// kxreg: reads, sets and deletes values of the runtime's registry store, so settings such as
// the reader port (KXPORT under Software\Korvex\QuillcardV8) can be made without an editor.

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "base/KXRegistry.h"
#include "startup/ComPortSetting.h"
#include "tools/support/Installation.h"

namespace {

constexpr char kUsage[] =
    "usage: kxreg [--machine] [--] read KEY NAME\n"
    "       kxreg [--machine] [--] set-number KEY NAME NUMBER\n"
    "       kxreg [--machine] [--] set-string KEY NAME TEXT\n"
    "       kxreg [--machine] [--] delete KEY NAME\n"
    "\n"
    "KEY is a key path with '\\' between the keys, e.g. Software\\Korvex\\QuillcardV8.\n"
    "Values belong to the current user, or with --machine to the local machine. Options come\n"
    "before the command; everything after it (or after --) is taken as it is.\n"
    "read prints the type and the value: \"number\" and the number in decimal, or \"string\"\n"
    "and the text. NUMBER is a 32-bit unsigned value in decimal or, with 0x, in hexadecimal.\n"
    "set creates missing keys.\n"
    "The store lives under $KX_REGISTRY_DIR, else $XDG_CONFIG_HOME/korvex/registry,\n"
    "else ~/.config/korvex/registry.\n"
    "  --machine   the local machine's values instead of the current user's\n"
    "  --help      show this help\n"
    "  --version   print the version\n";

// Prints the problem and the full usage on standard error and returns 2, the exit status main uses
// for every command-line mistake.
int Usage(const char* problem) {
  std::fprintf(stderr, "kxreg: %s\n%s", problem, kUsage);
  return 2;
}

bool ParseNumber(const std::string& text, std::uint32_t& value) {
  // Signs and a leading space are refused here because strtoull itself would skip leading
  // whitespace and accept a sign, turning -1 into a huge value.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  // The 0x prefix selects base 16 only when digits follow; a bare 0x is parsed in base 10, stops
  // at the x and is rejected. Example: 0x1F gives 31, while 4294967296 passes strtoull but fails
  // the 32-bit bound.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long n = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (*end != '\0' || errno != 0 || n > 0xFFFFFFFFull) return false;
  value = static_cast<std::uint32_t>(n);
  return true;
}

std::string Printable(const std::string& text) { return kx::PrintableText(text); }

std::string Describe(const kx::KXRegistryException& e) {
  using kx::KXRegistry;
  // The exception's line marker tells which store step failed: opening the key, or finding a value
  // of the other type; any other failure is described by its errno code, with ENOENT meaning the
  // value itself is missing.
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

// True when the key path names the runtime's settings key (compared like the store does).
bool IsSettingsKey(const std::string& keyPath) {
  // Both paths are split into key names the same way, and std::equal with four iterators also
  // requires the same number of levels, so a deeper path under the settings key does not match.
  const auto names = kx::KXRegistry::KeyNames(keyPath);
  const auto settings = kx::KXRegistry::KeyNames(kx::kSettingsKey);
  return std::equal(names.begin(), names.end(), settings.begin(), settings.end(),
                    [](const std::string& a, const std::string& b) {
                      // Each level is compared without regard to case.
                      return strcasecmp(a.c_str(), b.c_str()) == 0;
                    });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int root = kx::KXRegistry::kCurrentUser;
  // Options come before the command; "--" ends them.
  std::size_t first = 0;
  // Option parsing stops at the first word that is empty or does not start with a dash, so the
  // command and everything after it are never taken as options, even when a later word starts with
  // a dash.
  for (; first < args.size() && !args[first].empty() && args[first][0] == '-'; ++first) {
    const std::string& option = args[first];
    if (option == "--") {
      ++first;
      break;
    } else if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (option == "--version") {
      return kx::tools::PrintVersion("kxreg");
    } else if (option == "--machine") {
      root = kx::KXRegistry::kLocalMachine;
    } else {
      return Usage(("unknown option '" + option + "'").c_str());
    }
  }
  // Dropping the options leaves the command at args[0] and its operands after it.
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first));
  if (args.empty()) return Usage("no command given");
  const std::string command = args[0];
  const bool set = command == "set-number" || command == "set-string";
  if (command != "read" && command != "delete" && !set)
    return Usage(("unknown command '" + command + "'").c_str());
  // read and delete take KEY and NAME; the set commands also take the value, making four words.
  if (args.size() != (set ? 4u : 3u)) return Usage("wrong number of arguments");
  const std::string& key = args[1];
  const std::string& name = args[2];
  std::uint32_t number = 0;
  // The number is checked before the store is opened, so a bad value changes nothing.
  if (command == "set-number" && !ParseNumber(args[3], number))
    return Usage(("not a 32-bit number: '" + args[3] + "'").c_str());
  // Every level of the key path is checked before the store is opened, so an invalid name is
  // reported before any key could be created; this exits with status 1, not the usage status 2.
  for (const std::string& level : kx::KXRegistry::KeyNames(key)) {
    if (const char* problem = kx::KXRegistry::KeyNameProblem(level)) {
      std::fprintf(stderr, "kxreg: %s: key '%s': %s\n", Printable(key).c_str(),
                   Printable(level).c_str(), problem);
      return 1;
    }
  }
  try {
    // The third argument is true for every command except read, and the fourth only for set-number
    // and set-string.
    kx::KXRegistry registry(root, key, command != "read", set);
    if (command == "read") {
      try {
        // A value is first read as a number; only the wrong-type failure falls back to reading it
        // as a string, while others, such as a missing value, are rethrown to the outer handler.
        std::printf("number %u\n", registry.ReadDword(name));
      } catch (const kx::KXRegistryException& e) {
        if (e.line() != kx::KXRegistry::kLineDwordType) throw;
        std::printf("string %s\n", registry.ReadString(name).c_str());
      }
    } else if (command == "set-number") {
      registry.SetDword(name, number);
    } else if (command == "set-string") {
      registry.SetString(name, args[3]);
      // The warning applies only to the current user's settings key and the port value name,
      // compared case-insensitively; the string has already been stored.
      if (root == kx::KXRegistry::kCurrentUser && IsSettingsKey(key) &&
          strcasecmp(name.c_str(), kx::kPortValueName) == 0)
        std::fprintf(stderr,
                     "kxreg: warning: the runtime reads %s as a number and ignores a string; "
                     "use set-number\n",
                     kx::kPortValueName);
    } else {
      registry.DeleteValue(name);
    }
  } catch (const kx::KXRegistryException& e) {
    // Store failures name KEY\NAME with a description from Describe and exit with status 1.
    std::fprintf(stderr, "kxreg: %s\\%s: %s\n", Printable(key).c_str(), Printable(name).c_str(),
                 Describe(e).c_str());
    return 1;
  }
  return 0;
}
