/*
 * Emulates a hierarchical registry on the host file system. Each key is a directory under a
 * per-root store (HKCU or HKLM beneath StoreDirectory), and each key's values live in a text file,
 * .values, inside that directory. Key paths are split on backslashes and matched to directories
 * without regard to case, so opening a key is a walk down from the root directory. Reads reload
 * the file every time. Writes take an exclusive flock on the key's .lock file, load the values,
 * change one value, and save atomically through a temporary file and a rename. Failures throw
 * KXRegistryException carrying an errno (or -1) and a line constant for the operation.
 */
#include "base/KXRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace kx {
namespace {

constexpr char kValuesFile[] = ".values";
constexpr char kLockFile[] = ".lock";

// Marked [[noreturn]] so that callers such as ReadDword can use a value after a failed check
// without an else branch.
[[noreturn]] void Fail(std::int32_t code, std::int32_t line) {
  throw KXRegistryException(code, line);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII A-Z are folded. Any other byte, including each byte of a UTF-8 sequence, must
    // match exactly, so "Ä" and "ä" are different names.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keeps each value on one line of the file. A backslash is doubled, and control bytes (including
// tab and newline) become a backslash, x and two upper-case hex digits; a tab is written as \x09.
// Bytes 0x80 and above are kept as they are.
std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Reverses Escape. A lone backslash, or any other escape, makes the text invalid and gives
// nullopt. The x form needs both hex digits to be present, so "\x4" at the end of the text fails
// rather than being read short.
std::optional<std::string> Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x') {
      char* end = nullptr;
      const std::string hex = text.substr(i + 2, 2);
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (end != hex.c_str() + 2) return std::nullopt;
      out += static_cast<char>(v);
      // Skips the 'x' and the first digit; the loop's ++i then steps past the second digit.
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The entry of `directory` named `name`, compared without regard to case when there is no
// exact match.
std::optional<std::filesystem::path> FindEntry(const std::filesystem::path& directory,
                                               const std::string& name) {
  std::error_code ec;
  // An exact-case match is tried first, so an exact name picks its own directory even when another
  // spelling also exists. Otherwise the first case-insensitive match in iteration order wins, and
  // that order is unspecified. Entries that are not directories never match, and an iteration
  // error ends the loop with nullopt.
  if (std::filesystem::is_directory(directory / name, ec)) return directory / name;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    if (EqualNoCase(entry.path().filename().string(), name) && entry.is_directory(ec))
      return entry.path();
  }
  return std::nullopt;
}

int SyncDirectory(const std::filesystem::path& directory) {
  // Syncing the directory makes the rename done in Save durable. Returns 0 on success or the errno
  // of the failing call.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

}  // namespace

// dword is meaningful only for kDword, and text only for kString. name keeps the spelling it was
// first stored with.
struct KXRegistry::Value {
  enum class Type { kDword, kString } type;
  std::string name;
  std::uint32_t dword = 0;
  std::string text;
};

// The values of one key, read from and written to its file.
class KXRegistry::Values {
 public:
  explicit Values(const std::filesystem::path& keyDir) : keyDir_(keyDir) {}

  // Reads the file; returns 0 or the errno of the failure (a missing file holds no values).
  int Load() {
    // Clearing first means a Values object can be loaded again without its lines being duplicated.
    lines_.clear();
    std::FILE* file = std::fopen((keyDir_ / kValuesFile).c_str(), "re");
    if (file == nullptr) {
      // Only a missing .values file in a key directory that still exists counts as an empty key.
      // If the directory itself has gone, stat's errno, typically ENOENT, is returned.
      if (errno != ENOENT) return errno;
      struct stat st {};
      return ::stat(keyDir_.c_str(), &st) == 0 ? 0 : errno;  // a deleted key is an error
    }
    std::string line;
    int c;
    // Reads byte by byte so that any byte value survives into the line. A last line with no
    // trailing newline is still parsed after the loop.
    while ((c = std::getc(file)) != EOF) {
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      Parse(line);
      line.clear();
    }
    if (!line.empty()) Parse(line);
    // A read error turns into EIO. The lines read so far stay in lines_, but every caller throws
    // on a non-zero result.
    const int error = std::ferror(file) ? EIO : 0;
    std::fclose(file);
    return error;
  }

  // Writes the file atomically: a temporary file, synced, renamed over the old one.
  int Save() const {
    // The header is always written first. Parse drops it on load, so it never piles up.
    std::string text(kHeader);
    text += "\n";
    for (const Line& line : lines_) {
      const Value& v = line.value;
      if (!line.isValue) {
        text += line.kept + "\n";
      } else if (v.type == Value::Type::kDword) {
        // Dwords are written in decimal; the largest, 4294967295, is read back exactly by
        // ParseValue.
        text += "dword\t" + Escape(v.name) + "\t" + std::to_string(v.dword) + "\n";
      } else {
        text += "string\t" + Escape(v.name) + "\t" + Escape(v.text) + "\n";
      }
    }
    // The temporary file is placed in the key directory so that rename stays within one file
    // system and replaces .values in a single step. Readers therefore see either the whole old
    // file or the whole new one.
    std::string temp = (keyDir_ / ".values.XXXXXX").string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    std::string_view rest = text;
    // write may take fewer bytes than asked, so the loop advances by what was written. It retries
    // after EINTR and stops at any other error.
    while (error == 0 && !rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno != EINTR) error = errno;
      } else {
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    // mkostemp creates the file with mode 0600; this gives the saved .values file 0644.
    if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // close is always called, but its error counts only if nothing failed before it.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), (keyDir_ / kValuesFile).c_str()) != 0) error = errno;
    // On any failure the temporary file is removed and the old .values file is left as it was.
    if (error != 0) {
      ::unlink(temp.c_str());
      return error;
    }
    return SyncDirectory(keyDir_);
  }

  // Because Parse keeps only the first line for each name as a value, at most one value can match.
  Value* Find(const std::string& name) {
    for (Line& line : lines_)
      if (line.isValue && EqualNoCase(line.value.name, name)) return &line.value;
    return nullptr;
  }

  // Replaces the value's content, keeping the name as first stored.
  void Put(Value value) {
    // Storing "Timeout" over an existing "timeout" updates the line "timeout" where it stands in
    // the file. A name not yet present is appended after all other lines.
    if (Value* old = Find(value.name)) {
      value.name = old->name;
      *old = std::move(value);
    } else {
      lines_.push_back({true, std::move(value), {}});
    }
  }

  // Removes the one value line for the name. Kept non-value lines are never erased, even when they
  // mention that name.
  bool Erase(const std::string& name) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it)
      if (it->isValue && EqualNoCase(it->value.name, name)) {
        lines_.erase(it);
        return true;
      }
    return false;
  }

 private:
  static constexpr std::string_view kHeader = "# registry values: type, name, data";

  // One line: type, tab, escaped name, tab, data. Lines that do not parse (and later lines for
  // a name already read) are not values, but are kept to be written back as they were.
  void Parse(const std::string& line) {
    // Skipping the header stops it from also being kept as a non-value line, which would write it
    // twice.
    if (line == kHeader) return;
    // A later line for a name already read is kept as text. The first definition therefore wins,
    // and duplicate lines survive a save unchanged.
    if (auto value = ParseValue(line); value && Find(value->name) == nullptr) {
      lines_.push_back({true, std::move(*value), {}});
    } else {
      lines_.push_back({false, {}, line});
    }
  }

  static std::optional<Value> ParseValue(const std::string& line) {
    const std::size_t tab1 = line.find('\t');
    // Empty lines and lines starting with '#' do not parse and are written back as kept text.
    if (line.empty() || line[0] == '#' || tab1 == std::string::npos) return std::nullopt;
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) return std::nullopt;
    const std::string type = line.substr(0, tab1);
    // Only the first two tabs split the line. Escape writes a tab as an escape, so a literal tab
    // after the second one stays part of the data.
    auto name = Unescape(line.substr(tab1 + 1, tab2 - tab1 - 1));
    const std::string data = line.substr(tab2 + 1);
    if (!name) return std::nullopt;
    Value value{Value::Type::kDword, *name, 0, {}};
    if (type == "dword") {
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(data.c_str(), &end, 10);
      // Rejects empty data, trailing text, values over 32 bits, and a leading '-' (strtoull would
      // otherwise accept a negative by wrapping it). For example, "4294967296" or "-1" turns the
      // line into a kept non-value.
      if (data.empty() || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull || data[0] == '-')
        return std::nullopt;
      value.dword = static_cast<std::uint32_t>(n);
    } else if (type == "string") {
      auto text = Unescape(data);
      if (!text) return std::nullopt;
      value.type = Value::Type::kString;
      value.text = std::move(*text);
    } else {
      return std::nullopt;
    }
    return value;
  }

  std::filesystem::path keyDir_;
  // The file's lines in order: values, and lines that are not values kept as they were.
  struct Line {
    // isValue selects which field is used: value when true, kept when false.
    bool isValue;
    Value value;
    std::string kept;
  };
  std::vector<Line> lines_;
};

namespace {

// Holds the key's lock file locked for a read-modify-write.
class KeyLock {
 public:
  // O_CREAT creates the lock file on first use. flock then blocks until no other holder remains,
  // and the loop retries when a signal interrupts the wait.
  explicit KeyLock(const std::filesystem::path& keyDir) {
    fd_ = ::open((keyDir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        return;
      }
    }
  }
  // Closing the descriptor releases the flock, so the lock lasts exactly as long as this object.
  ~KeyLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

std::vector<std::string> KXRegistry::KeyNames(const std::string& keyPath) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= keyPath.size();) {
    std::size_t end = keyPath.find('\\', start);
    if (end == std::string::npos) end = keyPath.size();
    if (end > start) names.push_back(keyPath.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Returns nullptr for an acceptable name, otherwise a reason text. A name cannot contain a
// backslash here, because KeyNames has already split on it.
const char* KXRegistry::KeyNameProblem(const std::string& name) {
  // A key name is one directory: no separator, no way out of the store, none of its files.
  if (name.size() > kMaxKeyName) return "name too long (at most 255 characters)";
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return "not a key name";
  // The comparison ignores case, so ".LOCK" is refused too, matching how FindEntry looks names up.
  if (EqualNoCase(name, kValuesFile) || EqualNoCase(name, kLockFile))
    return "reserved name (the store's own file)";
  return nullptr;
}

std::filesystem::path KXRegistry::StoreDirectory() {
  // KX_REGISTRY_DIR is used first, then XDG_CONFIG_HOME, then HOME. An empty variable counts as
  // unset, and with no HOME the store is relative to the current directory.
  if (const char* dir = std::getenv("KX_REGISTRY_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0')
    return std::filesystem::path(config) / "korvex" / "registry";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".config" / "korvex" / "registry";
}

bool KXRegistry::KeyExists(int root, const std::string& keyPath) {
  // Unlike the constructor, this gives false for an unknown root or an invalid name instead of
  // throwing.
  if (root != kLocalMachine && root != kCurrentUser) return false;
  std::filesystem::path dir = StoreDirectory() / (root == kCurrentUser ? "HKCU" : "HKLM");
  std::error_code ec;
  const std::vector<std::string> names = KeyNames(keyPath);
  for (const std::string& name : names)
    if (KeyNameProblem(name) != nullptr) return false;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  for (const std::string& name : names) {
    auto found = FindEntry(dir, name);
    if (!found) return false;
    dir = *found;
  }
  // The key counts as existing only if this process may both list and enter its directory.
  return ::access(dir.c_str(), R_OK | X_OK) == 0;
}

KXRegistry::KXRegistry(int root, const std::string& keyPath, bool writable, bool create)
    : writable_(writable) {
  // Every failure in the constructor carries -1 rather than an errno. Only kLineRoot versus
  // kLineOpen tells a bad root apart from any other open failure.
  if (root != kLocalMachine && root != kCurrentUser) Fail(-1, kLineRoot);
  std::filesystem::path dir = StoreDirectory() / (root == kCurrentUser ? "HKCU" : "HKLM");
  std::error_code ec;
  // Check the whole path before anything is created.
  const std::vector<std::string> names = KeyNames(keyPath);
  // All names are checked before any directory is made, so a bad name late in the path leaves no
  // partial keys behind.
  for (const std::string& name : names)
    if (KeyNameProblem(name) != nullptr) Fail(-1, kLineOpen);
  // With create, the root store directory is built as well. Its error is ignored here because the
  // is_directory check below catches a failure.
  if (create) std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) Fail(-1, kLineOpen);
  for (const std::string& name : names) {
    // An existing key is entered under its stored spelling; only a missing part is created with
    // the caller's spelling.
    if (auto found = FindEntry(dir, name)) {
      dir = *found;
    } else if (create) {
      dir /= name;
      // EEXIST is accepted, for example when the directory appeared after FindEntry looked for it.
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Fail(-1, kLineOpen);
    } else {
      Fail(-1, kLineOpen);
    }
  }
  // A read-only open needs list and enter rights, while a writable one also needs write access.
  // The Set and Delete methods also refuse when writable_ is false.
  if (::access(dir.c_str(), writable ? (R_OK | W_OK | X_OK) : (R_OK | X_OK)) != 0)
    Fail(-1, kLineOpen);
  keyDir_ = dir;
}

KXRegistry::~KXRegistry() = default;  // every write is already on disk

// Reads take no lock; because Save renames a complete file into place, a read sees a whole file. A
// missing name throws ENOENT, and a string value throws -1 with kLineDwordType.
std::uint32_t KXRegistry::ReadDword(const std::string& name) {
  Values values(keyDir_);
  if (const int error = values.Load()) Fail(error, kLineDwordQuery);
  const Value* value = values.Find(name);
  if (value == nullptr) Fail(ENOENT, kLineDwordQuery);
  if (value->type != Value::Type::kDword) Fail(-1, kLineDwordType);
  return value->dword;
}

// The buffer is cleared first, so a caller sees an empty string after any later failure. Text of
// bufferSize characters or more throws ERANGE because the terminating NUL needs room: a 5-byte
// value needs a buffer of 6.
char* KXRegistry::ReadString(const std::string& name, char* buffer, std::size_t bufferSize) {
  if (bufferSize > 0) buffer[0] = '\0';
  Values values(keyDir_);
  if (const int error = values.Load()) Fail(error, kLineStringQuery);
  const Value* value = values.Find(name);
  if (value == nullptr) Fail(ENOENT, kLineStringQuery);
  if (value->type != Value::Type::kString) Fail(-1, kLineStringType);
  if (value->text.size() >= bufferSize) Fail(ERANGE, kLineStringQuery);
  std::memcpy(buffer, value->text.data(), value->text.size());
  buffer[value->text.size()] = '\0';
  return buffer;
}

// Makes the same checks as the buffer form, but with no length limit.
std::string KXRegistry::ReadString(const std::string& name) {
  Values values(keyDir_);
  if (const int error = values.Load()) Fail(error, kLineStringQuery);
  const Value* value = values.Find(name);
  if (value == nullptr) Fail(ENOENT, kLineStringQuery);
  if (value->type != Value::Type::kString) Fail(-1, kLineStringType);
  return value->text;
}

// The lock is held across load, change and save, so two writers on one key through this class
// cannot lose each other's values. Kept non-value lines are written back unchanged.
void KXRegistry::SetDword(const std::string& name, std::uint32_t data) {
  if (!writable_) Fail(EACCES, kLineSetDword);
  KeyLock lock(keyDir_);
  if (lock.error() != 0) Fail(lock.error(), kLineSetDword);
  Values values(keyDir_);
  if (const int error = values.Load()) Fail(error, kLineSetDword);
  values.Put({Value::Type::kDword, name, data, {}});
  if (const int error = values.Save()) Fail(error, kLineSetDword);
}

// Works like SetDword. Storing a string under the name of an existing dword replaces it, changing
// the value's type.
void KXRegistry::SetString(const std::string& name, const std::string& text) {
  if (!writable_) Fail(EACCES, kLineSetString);
  KeyLock lock(keyDir_);
  if (lock.error() != 0) Fail(lock.error(), kLineSetString);
  Values values(keyDir_);
  if (const int error = values.Load()) Fail(error, kLineSetString);
  values.Put({Value::Type::kString, name, 0, text});
  if (const int error = values.Save()) Fail(error, kLineSetString);
}

// Deleting a name that does not exist throws ENOENT and leaves the file unwritten.
void KXRegistry::DeleteValue(const std::string& name) {
  if (!writable_) Fail(EACCES, kLineDelete);
  KeyLock lock(keyDir_);
  if (lock.error() != 0) Fail(lock.error(), kLineDelete);
  Values values(keyDir_);
  if (const int error = values.Load()) Fail(error, kLineDelete);
  if (!values.Erase(name)) Fail(ENOENT, kLineDelete);
  if (const int error = values.Save()) Fail(error, kLineDelete);
}

}  // namespace kx
