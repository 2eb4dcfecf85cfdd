/*
 * Produces the program's parameters one at a time from the arguments after argv[0] and from the
 * response files named with @. Open response files form a chain in files_, innermost first, each
 * linked to the file whose line named it. NextParameter reads from the innermost file until it
 * ends, then falls back to the enclosing file and finally to the arguments not yet taken. Each
 * candidate goes through TakeCandidate, which either returns it as a parameter or has
 * OpenResponseFile push a new file onto the chain. Problems throw FatalError.
 */
#include "startup/CommandLine.h"

#include <sys/stat.h>

#include <algorithm>

#include "protocol/Exceptions.h"

namespace kx {

// One open response file in the chain; it owns its FILE handle and the file that encloses it.
struct CommandLine::ResponseFile {
  std::string name;
  std::FILE* file = nullptr;
  // Filled by OpenResponseFile from fstat; the pair is compared against every open file to detect
  // loops.
  dev_t device = 0;  // identity of the open file, to find a file that names itself
  ino_t inode = 0;
  std::unique_ptr<ResponseFile> enclosing;  // the file whose line named this one, or null

  ~ResponseFile() {
    if (file != nullptr) std::fclose(file);
  }
};

namespace {

// The same six characters the C library counts as white space in the default locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string TrimRight(std::string s) {
  while (!s.empty() && IsSpace(s.back())) s.pop_back();
  return s;
}

std::string TrimLeft(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

// Opens a file named the way the program names host files: '\' or '/' separate directories
// and a leading "C:" names the one drive; any other drive letter cannot be selected.
std::FILE* OpenText(const std::string& name) {
  // Example: "C:\dir\f.txt" becomes "/dir/f.txt", "d:f.txt" opens nothing, and "dir\f.txt" becomes
  // "dir/f.txt", relative to the working directory.
  std::string path = name;
  if (path.size() >= 2 && path[1] == ':') {
    if (path[0] != 'C' && path[0] != 'c') return nullptr;
    path.erase(0, 2);
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  // A bare "C:" leaves nothing to open.
  if (path.empty()) return nullptr;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  struct stat st {};
  // fopen may succeed on a directory, so the handle is checked and a directory is refused as
  // though it were not found.
  if (::fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

// The name must not be empty; TakeCandidate never passes an empty one. Absolute means it starts
// with a separator or has a drive prefix.
bool IsRelative(const std::string& name) {
  return !(name[0] == '\\' || name[0] == '/' || (name.size() > 1 && name[1] == ':'));
}

// Everything up to and including the last '\', '/' or ':'.
std::string DirectoryPart(const std::string& name) {
  const std::size_t end = name.find_last_of("\\/:");
  // Example: "lists\sub\args.txt" gives "lists\sub\" and "C:args.txt" gives "C:"; a bare
  // "args.txt" gives an empty text.
  return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

}  // namespace

// With argc of 0 there is nothing to take, and next_ is never dereferenced.
CommandLine::CommandLine(int argc, const char* const* argv)
    : remaining_(argc > 0 ? argc - 1 : 0), next_(argc > 0 ? argv + 1 : argv) {}

CommandLine::~CommandLine() {
  // Unlink iteratively so a deep chain of open files cannot exhaust the stack.
  while (files_) files_ = std::move(files_->enclosing);
}

// Reads at most kMaxLine bytes, so a longer line is split and its rest comes back on the next call
// as a separate line. The newline is kept in line and removed later by trimming.
bool CommandLine::ReadLine(std::string& line) {
  line.clear();
  while (line.size() < kMaxLine) {
    const int c = std::getc(files_->file);
    if (c == EOF) break;
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // Only a read that got no byte at all counts as end of file; a final line with no newline is
  // still returned.
  if (line.empty()) return false;
  // The line is text: it ends at a NUL byte.
  if (const std::size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
  return true;
}

std::optional<std::string> CommandLine::NextParameter() {
  for (;;) {
    std::string candidate;
    if (files_) {
      std::string line;
      // Once the innermost file is exhausted, dropping it closes it through ~ResponseFile and
      // makes the enclosing file, or argv, the source again.
      if (!ReadLine(line)) {
        files_ = std::move(files_->enclosing);
        continue;
      }
      const std::string asRead = TrimRight(line);
      const std::string text = TrimLeft(asRead);
      // Blank lines and lines whose first visible character is an apostrophe are skipped as
      // comments.
      if (text.empty() || text[0] == '\'') continue;
      if (text[0] == '"') {
        if (text.size() < 2 || text.back() != '"')
          throw FatalError::Format("%s: matching quote expected at end of line", asRead.c_str());
        // A quoted line is taken literally: its text between the outer quotes is returned without
        // @ handling. Example: "\"@x\"" yields "@x".
        return text.substr(1, std::min(text.size() - 2, kMaxParameterLength));
      }
      candidate = text;
    } else {
      // The arguments are used only while no response file is open, so a file's lines come before
      // the arguments that follow it.
      if (remaining_ <= 0) return std::nullopt;
      --remaining_;
      candidate = *next_++;
    }
    // Both sources go through TakeCandidate, so an @name argument and an @name line are handled
    // the same way.
    if (auto parameter = TakeCandidate(candidate)) {
      if (parameter->size() > kMaxParameterLength) parameter->resize(kMaxParameterLength);
      return parameter;
    }
  }
}

std::optional<std::string> CommandLine::TakeCandidate(const std::string& candidate) {
  // Example: "@ list.txt" opens list.txt, "@@x" returns "@x", and "@" or "@   " yields nothing.
  if (candidate.empty() || candidate[0] != '@') return candidate;
  std::size_t i = 1;
  while (i < candidate.size() && IsSpace(candidate[i])) ++i;
  if (i == candidate.size()) return std::nullopt;  // "@" alone names nothing
  if (candidate[i] == '@') return candidate.substr(i);
  OpenResponseFile(candidate.substr(i));
  return std::nullopt;
}

void CommandLine::OpenResponseFile(const std::string& name) {
  // The name is checked before it is opened.
  if (name.size() > kMaxFileName)
    throw FatalError::Format("%.40s...: filename too long", name.c_str());
  auto file = std::make_unique<ResponseFile>();
  file->name = name;
  // A relative name inside a response file is first looked for beside that file.
  if (files_ && IsRelative(name)) {
    // The directory part is that of the enclosing file's name as it was opened, so a nested
    // relative name resolves against a path built up along the chain.
    const std::string directory = DirectoryPart(files_->name);
    if (!directory.empty()) {
      file->file = OpenText(directory + name);
      if (file->file != nullptr) file->name = directory + name;
    }
  }
  // When the name is not found beside the enclosing file, it is looked for as given.
  if (file->file == nullptr) file->file = OpenText(name);
  if (file->file == nullptr)
    throw FatalError::Format("\"@%s\": file \"%s\" not found", name.c_str(), name.c_str());
  struct stat st {};
  if (::fstat(fileno(file->file), &st) == 0) {
    file->device = st.st_dev;
    file->inode = st.st_ino;
  }
  // depth counts the new file plus every file already open, so at most kMaxNesting files are open
  // at once.
  std::size_t depth = 1;
  for (const ResponseFile* open = files_.get(); open != nullptr; open = open->enclosing.get()) {
    if (open->device == file->device && open->inode == file->inode)
      throw FatalError::Format("\"@%s\": response file names itself (directly or through another)",
                               name.c_str());
    ++depth;
  }
  if (depth > kMaxNesting)
    throw FatalError::Format("\"@%s\": response files nested more than %zu deep", name.c_str(),
                             kMaxNesting);
  // The new file becomes innermost, and the file that was innermost is now its enclosing file.
  file->enclosing = std::move(files_);
  files_ = std::move(file);
}

std::vector<std::string> CommandLine::Parameters(int argc, const char* const* argv) {
  CommandLine commandLine(argc, argv);
  std::vector<std::string> parameters;
  while (auto parameter = commandLine.NextParameter()) {
    // The check runs before each push, so kMaxParameters parameters are accepted and the next one
    // throws.
    if (parameters.size() >= kMaxParameters)
      throw FatalError("Command-line parameters: not enough memory");
    parameters.push_back(std::move(*parameter));
  }
  return parameters;
}

}  // namespace kx
