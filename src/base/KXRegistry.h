// A persistent store of named values under a key path, kept in files: one directory per key
// below $KX_REGISTRY_DIR (else $XDG_CONFIG_HOME/korvex/registry, else
// ~/.config/korvex/registry), HKCU/ for the current user and HKLM/ for the local machine, with
// the key's values in its file ".values". Value names compare without regard to case; each
// value keeps its type (32-bit number or string). Every write replaces the file atomically and
// keeps the lines of the file it does not understand.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace kx {

class KXBase {};
class KXExceptionBase : public KXBase {};

// A failure of the store: the system error code (errno) of the failing step, or -1 where the
// failure is not a system error (wrong value type, bad root, failed open), and the place.
class KXRegistryException : public KXExceptionBase, public std::exception {
 public:
  KXRegistryException(std::int32_t code, std::int32_t line) : code_(code), line_(line) {}
  std::int32_t code() const noexcept { return code_; }
  std::int32_t line() const noexcept { return line_; }
  const char* file() const noexcept { return "KREG"; }
  const char* what() const noexcept override { return "registry error"; }

 private:
  std::int32_t code_;
  std::int32_t line_;
};

class KXRegistry {
 public:
  static constexpr int kLocalMachine = 0;
  static constexpr int kCurrentUser = 1;

  // Places of failure, reported as the exception's line.
  static constexpr std::int32_t kLineOpen = 44, kLineRoot = 81, kLineDwordType = 121,
                                kLineDwordQuery = 127, kLineStringType = 151,
                                kLineStringQuery = 163, kLineSetDword = 257, kLineSetString = 301,
                                kLineDelete = 317;

  // Opens the key path ('\' separates keys) under the root, for reading or for reading and
  // writing; with create set, missing keys are created.
  KXRegistry(int root, const std::string& keyPath, bool writable, bool create);
  virtual ~KXRegistry();
  KXRegistry(const KXRegistry&) = delete;
  KXRegistry& operator=(const KXRegistry&) = delete;

  std::uint32_t ReadDword(const std::string& name);
  // Copies the string value into buffer and terminates it inside the buffer; a value that
  // does not fit with its terminator fails (ERANGE). The buffer holds "" after a failure.
  char* ReadString(const std::string& name, char* buffer, std::size_t bufferSize);
  std::string ReadString(const std::string& name);
  void SetDword(const std::string& name, std::uint32_t value);
  void SetString(const std::string& name, const std::string& text);
  void DeleteValue(const std::string& name);

  // The key names of a path, '\\' between them; empty names (doubled or outer '\\') are dropped.
  static std::vector<std::string> KeyNames(const std::string& keyPath);
  // Longest key name (one level of a key path), as on Windows.
  static constexpr std::size_t kMaxKeyName = 255;
  // Why a key name (one level of a path) cannot be used, or null when it can: too long,
  // "." or "..", a '/' or NUL in it, or the name of one of the store's own files (.values,
  // .lock, in any case). Such a name fails to open (-1, kLineOpen).
  static const char* KeyNameProblem(const std::string& name);

  // The store's top directory, from the environment.
  static std::filesystem::path StoreDirectory();
  // Whether the key exists and may be opened for reading: false exactly where the constructor
  // for reading (not writable, not created) would fail, without an exception.
  static bool KeyExists(int root, const std::string& keyPath);
  const std::filesystem::path& KeyDirectory() const { return keyDir_; }

 private:
  struct Value;
  class Values;

  std::filesystem::path keyDir_;
  bool writable_;
};

}  // namespace kx
