/*
 * Keeps the machine's numbered file table and carries out its file operations, either on host
 * files or as requests to a card behind a reader. A name belongs to the card when it starts with
 * "@:", or when it has no drive and the card is the current drive. Card operations build a command
 * in the machine's shared card buffer, exchange it through MachineCard, and read a status byte at
 * the head of the reply. Errors are thrown as FileException codes; communication failures also
 * leave their status word in the SW1SW2 system word. Host listings are cached until an operation
 * that may change directories marks them stale.
 */
#include "services/FileTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/ByteOrder.h"
#include "base/Codes.h"
#include "base/Exceptions.h"
#include "machine/Machine.h"
#include "machine/Strings.h"
#include "readers/ProcessorCardReader.h"
#include "services/MachineCard.h"
#include "services/MachineReaders.h"

namespace kx {

namespace {

using namespace card_file;

// Card file status bytes with a meaning of their own.
constexpr std::uint8_t kCardStatusOk = 0;
// Status 5 frees the current file's entry and fails with feFileNotOpen. Status 24 becomes
// feTooManyCardFiles. Any other non-zero status is thrown as the file error code itself.
constexpr std::uint8_t kCardStatusNotOpen = 5;
constexpr std::uint8_t kCardStatusTooManyFiles = 24;

// Largest host byte offset that HostOffset accepts for Seek, GetAt and PutAt.
constexpr std::int64_t kMaxHostOffset = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void Fail(std::uint16_t code) { throw FileException(code); }

// The file error of a failed host call on a name: not found, access denied, or the operation's
// own code for anything else.
[[noreturn]] void FailHost(int error, std::uint16_t notFound, std::uint16_t otherwise) {
  // Fail is [[noreturn]], so no case falls through to the next.
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      Fail(notFound);
    case EACCES:
    case EPERM:
    case EROFS:
      Fail(feAccessDenied);
    case ENAMETOOLONG:
      Fail(feNameTooLong);
    default:
      Fail(otherwise);
  }
}

// The host path of a name, or the file error of a name the host cannot take.
std::string HostPathOrFail(std::string_view name, std::uint16_t notFound) {
  HostPath host = ToHostPath(name);
  // EINVAL from the path conversion means a malformed name; any other conversion error is reported
  // as the operation's not-found code.
  if (host.error == EINVAL) Fail(feBadFilename);
  if (host.error != 0) Fail(notFound);
  return std::move(host.path);
}

// Views the characters as bytes without copying; the view lives only as long as text.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void Append(FileBytes& to, std::string_view text) { to.insert(to.end(), text.begin(), text.end()); }
// Big-endian: 0x1234 is appended as 12 34, and AppendBE32 puts the high half first.
void AppendBE16(FileBytes& to, std::uint16_t v) {
  to.push_back(static_cast<std::uint8_t>(v >> 8));
  to.push_back(static_cast<std::uint8_t>(v));
}
void AppendBE32(FileBytes& to, std::uint32_t v) {
  AppendBE16(to, static_cast<std::uint16_t>(v >> 16));
  AppendBE16(to, static_cast<std::uint16_t>(v));
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Wildcard match without regard to case: '*' any run, '?' any one character.
bool Matches(std::string_view pattern, std::string_view name) {
  // Keeps one backtrack point at the last '*'. On a mismatch the star takes one more name
  // character and matching resumes after it. Example "a*c" against "abbc": the star absorbs "b",
  // then "bb", and then 'c' matches.
  std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == Lower(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty rest, so "abc*" matches "abc".
  return p == pattern.size();
}

// As the host's wildcard search: a pattern ending in ".*" also matches names without an
// extension ("*.*" matches every name).
bool MatchesHostPattern(std::string_view pattern, std::string_view name) {
  // Example: "*.*" against "README" fails as a plain match, and the retry with "*" succeeds.
  if (Matches(pattern, name)) return true;
  return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
         Matches(pattern.substr(0, pattern.size() - 2), name);
}

bool LessWithoutCase(const std::string& a, const std::string& b) {
  const auto mismatch =
      std::ranges::mismatch(a, b, [](char x, char y) { return Lower(x) == Lower(y); });
  // When one string is a case-blind prefix of the other, the shorter sorts first ("abc" before
  // "ABCD"). Equal-length strings that differ only in case fall back to byte order, so the order
  // stays strict.
  if (mismatch.in1 == a.end() || mismatch.in2 == b.end()) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
  // Compared as unsigned bytes, so characters above 127 sort after ASCII.
  const auto x = static_cast<unsigned char>(Lower(*mismatch.in1));
  const auto y = static_cast<unsigned char>(Lower(*mismatch.in2));
  return x < y;
}

}  // namespace

// Resets every field to its unused value; no card command is sent and no host close error is
// reported.
void FileSlot::Free() {
  host.reset();
  reader = nullptr;
  cardHandle = 0;
  mode = access = lastOperation = 0;
  recordLength = 0;
  column = 1;
}

FileTable::FileTable(TerminalMachine& machine, MachineCard& card) : machine_(machine), card_(card) {
  // Registering lets the reader manager call ReaderRemoved, and the destructor unregisters, so the
  // manager never calls a destroyed table.
  ReaderManager(machine_).set_removal_listener(this);
}

FileTable::~FileTable() { ReaderManager(machine_).set_removal_listener(nullptr); }

// ---- FilePort ------------------------------------------------------------------------------

void FileTable::ReleaseAllFiles() noexcept {
  // Drops every entry without any card command, so card files stay as the card holds them.
  for (FileSlot& slot : slots_) slot.Free();
}

void FileTable::SetCardIsCurrentDrive(bool card) {
  cardIsCurrentDrive_ = card;
  // Relative patterns now point elsewhere, so the cached host listing is stale.
  listingStale_ = true;
}

void FileTable::ChDrive(std::string_view drive) {
  // '@' selects the card. Otherwise the first character must pass IsHostDrive, and an empty drive
  // is feInvalidDrive.
  if (!drive.empty() && drive[0] == '@') return SetCardIsCurrentDrive(true);
  if (drive.empty() || !IsHostDrive(drive[0])) Fail(feInvalidDrive);
  SetCardIsCurrentDrive(false);
}

char FileTable::CurDrive() const { return cardIsCurrentDrive_ ? '@' : kHostDrive; }

void FileTable::ReaderRemoved(CardReader& reader) noexcept {
  // The card files of a reader end with it: no entry keeps a pointer to a deleted reader.
  for (FileSlot& slot : slots_) {
    // slot.reader is stored as ProcessorCardReader*, so it is converted before it is compared with
    // the removed CardReader.
    if (slot.reader != nullptr && static_cast<CardReader*>(slot.reader) == &reader) slot.Free();
  }
}

// ---- Entries -------------------------------------------------------------------------------

FileSlot& FileTable::LookupFile(bool checkOpen) {
  // File numbers run from 1 to kFileCount, and entry n lives at index n - 1.
  if (currentFile < 1 || currentFile > kFileCount) Fail(feBadFilenum);
  FileSlot& slot = slots_[currentFile - 1u];
  if (checkOpen && !slot.InUse()) Fail(feFileNotOpen);
  return slot;
}

FileSlot& FileTable::Select(int file, bool checkOpen) {
  currentFile = static_cast<std::uint16_t>(file);
  return LookupFile(checkOpen);
}

FileSlot& FileTable::PrepareRead(bool sequential) {
  FileSlot& slot = LookupFile(true);
  if (slot.access == FileSlot::kWrite) Fail(feInvalidAccess);
  // Switching between writing and reading flushes the host stream first, so the read sees what was
  // written; PrepareWrite does the same the other way round.
  if (slot.host && slot.lastOperation == FileSlot::kWriting && !slot.host->Flush()) {
    Fail(feWriteError);
  }
  slot.lastOperation = FileSlot::kReading;
  // A sequential call on a binary or random file, or a binary/random call on a sequential file, is
  // feInvalidMode.
  if (sequential == slot.IsBinaryOrRandom()) Fail(feInvalidMode);
  return slot;
}

FileSlot& FileTable::PrepareWrite(bool sequential) {
  FileSlot& slot = LookupFile(true);
  if (slot.access == FileSlot::kRead) Fail(feInvalidAccess);
  if (slot.host && slot.lastOperation == FileSlot::kReading && !slot.host->Flush()) {
    Fail(feWriteError);
  }
  // The column counter restarts at 1 whenever writing begins after anything else.
  if (slot.lastOperation != FileSlot::kWriting) slot.column = 1;
  slot.lastOperation = FileSlot::kWriting;
  if (sequential == slot.IsBinaryOrRandom()) Fail(feInvalidMode);
  return slot;
}

int FileTable::FirstFreeFile() const {
  for (int file = 1; file <= kFileCount; ++file) {
    if (!slots_[file - 1u].InUse()) return file;
  }
  // Fail is [[noreturn]], so the function needs no return after the loop.
  Fail(feTooManyOpenFiles);
}

// ---- Open and close ------------------------------------------------------------------------

void FileTable::OpenFile(std::string_view name, std::uint16_t recordLength, std::uint8_t modeByte,
                         std::uint8_t alignment) {
  FileSlot& slot = LookupFile(false);
  if (slot.InUse()) Fail(feFileOpen);
  slot.cardHandle = 0;

  // Mode byte layout: high nibble mode, bits 2-3 access, bits 0-1 exclusive. Example: 0x36 gives
  // mode 3, access 1, exclusive.
  const std::uint32_t mode = modeByte >> 4;
  const std::uint32_t access = (modeByte >> 2) & 3;
  const bool exclusive = (modeByte & 3) != 0;
  switch (mode) {
    case FileSlot::kBinary:
      if (access == 0) Fail(feInvalidAccess);
      break;
    case FileSlot::kInput:
      if (access != FileSlot::kRead) Fail(feInvalidAccess);
      break;
    case FileSlot::kOutput:
      if (access != FileSlot::kWrite) Fail(feInvalidAccess);
      break;
    case FileSlot::kRandom:
      if (access == 0) Fail(feInvalidAccess);
      if (recordLength < 1) Fail(feBadParameter);
      break;
    case FileSlot::kAppend:
      if (access != FileSlot::kWrite && access != FileSlot::kReadWrite) Fail(feInvalidAccess);
      break;
    default:
      Fail(feInvalidMode);
  }
  slot.mode = mode;
  slot.access = access;
  slot.column = 1;
  slot.recordLength = recordLength;
  slot.lastOperation = FileSlot::kNone;

  if (const auto card = CardName(name)) {
    FileBytes data;
    // Card open data: the record length as two big-endian bytes, an optional alignment byte, then
    // the name.
    AppendBE16(data, recordLength);
    if (alignment != 0) data.push_back(alignment);
    // At most 253 characters, 252 with the alignment byte.
    if (card->size() + data.size() > kMaxCardName + 2) FailWithStatus(swCommandTooLong);
    Append(data, *card);
    ProcessorCardReader* reader = nullptr;
    // Le 3 covers the status byte and the two-byte handle, which NumberReply then requires to be
    // exactly two bytes.
    const FileBytes reply =
        CardPathRequest(alignment != 0 ? kOpenAligned : kOpen, 3, modeByte, data, &reader);
    const auto handle = static_cast<std::uint16_t>(NumberReply(reply, 2));
    // Handle 0 would make the entry look like a host file.
    if (handle == 0) FailWithStatus(swCardError);
    slot.reader = reader;
    slot.cardHandle = handle;
    return;
  }

  // Read-only opens that fail report feFileNotFound; every other access reports feOpenError.
  const std::uint16_t failure = access == FileSlot::kRead ? feFileNotFound : feOpenError;
  const std::string path = HostPathOrFail(name, failure);
  // The append flag is set only for append mode; exclusive comes from the low two bits of the mode
  // byte.
  slot.host = HostFile::Open(path, {access, mode == FileSlot::kAppend, exclusive});
  if (!slot.host) Fail(errno == ENAMETOOLONG ? feNameTooLong : failure);
}

void FileTable::CloseFile(int file) {
  FileSlot& slot = Select(file);
  if (slot.IsCardFile()) {
    // The card's close must answer with nothing after the status byte before the entry is freed.
    ExpectReply(OpenFileRequest(slot, kClose, 1), 0);
    slot.Free();
    return;
  }
  if (!slot.host->Close()) {
    // Output that could not be written keeps the file open; a stream that is gone frees it.
    if (!slot.host->IsOpen()) slot.Free();
    Fail(feCloseError);
  }
  slot.Free();
}

void FileTable::CloseAllFiles() {
  for (FileSlot& slot : slots_) {
    // Host entries are freed without a Close call, so their close errors are not reported.
    if (slot.host) slot.Free();
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].IsCardFile()) continue;
    ProcessorCardReader* reader = slots_[i].reader;
    // One close-all request goes to each reader that still holds a card file; it sends no data and
    // expects an empty reply.
    ExpectReply(CardFileRequest(*reader, kCloseAll, 1, 0, {}), 0);
    // One command closed every card file of this reader.
    for (std::size_t j = i; j < slots_.size(); ++j) {
      if (slots_[j].reader == reader) slots_[j].Free();
    }
  }
}

// ---- Card file requests --------------------------------------------------------------------

std::optional<std::string_view> FileTable::CardName(std::string_view name) const {
  // "@:DATA" gives the card name "DATA" and "C:DATA" stays a host name. A bare "DATA" goes to the
  // card only while the card is the current drive.
  if (name.size() >= 2 && name[1] == ':') {
    if (name[0] != '@') return std::nullopt;
    return name.substr(2);
  }
  if (cardIsCurrentDrive_) return name;
  return std::nullopt;
}

std::uint32_t FileTable::ReadLe(const ProcessorCardReader& reader, std::uint32_t n) {
  const T0T1Protocol* protocol = reader.protocol();
  // Example: n 10 becomes 11 on a reader whose protocol object has IsT1 == 0, and stays 10
  // otherwise, including when there is no protocol object.
  return protocol != nullptr && protocol->IsT1 == 0 ? n + 1 : n;
}

void FileTable::FailWithStatus(std::uint16_t sw) {
  const std::uint16_t current = machine_.SysWord(sys::kSW1SW2);
  // Only a success word (9000 or 61xx) is overwritten, so a failing status already reported by the
  // card is kept; the call always ends in feCommsError.
  if (current == 0x9000 || (current >> 8) == 0x61) machine_.SetSysWord(sys::kSW1SW2, sw);
  Fail(feCommsError);
}

FileBytes FileTable::OpenFileRequest(FileSlot& slot, std::uint8_t p1, std::uint32_t le,
                                     std::span<const std::uint8_t> data) {
  return CardFileRequest(*slot.reader, p1, le, static_cast<std::uint8_t>(slot.cardHandle), data);
}

void FileTable::ExpectReply(const FileBytes& reply, std::size_t length) {
  if (reply.size() != length) FailWithStatus(swCardError);
}

std::uint32_t FileTable::NumberReply(const FileBytes& reply, std::size_t length) {
  ExpectReply(reply, length);
  // A two-byte reply is read as 16 bits and anything else as 32 bits, both big-endian.
  return length == 2 ? be::Load16(reply.data()) : be::Load32(reply.data());
}

FileBytes FileTable::CardFileRequest(ProcessorCardReader& reader, std::uint8_t p1, std::uint32_t le,
                                     std::uint8_t p2, std::span<const std::uint8_t> data) {
  // The extended form is needed when data or Le exceed one byte. The two extended read operations
  // force it and are sent under their plain P1 codes.
  bool extended = data.size() > 255 || le > 255;
  if (p1 == kReadTypedStringExtended || p1 == kReadLineExtended) {
    extended = true;
    p1 = p1 == kReadTypedStringExtended ? kReadTypedString : kReadLine;
  }
  // Header 4, Lc (1, or 0 plus 2 extended), data, then Le (1, or 2 extended). Example: 10 data
  // bytes give 16 short and 19 extended. With no data, Lc is left out but the extended marker 0
  // stays, giving 5 or 7.
  const std::size_t length = data.empty() ? (extended ? 7 : 5) : data.size() + (extended ? 9 : 6);
  // Checked before anything is written, so the command fits the card buffer; an Le above 0xFFFF
  // cannot be encoded.
  if (length > BytecodeMachine::kCardBufferSize || le > 0xFFFF) FailWithStatus(swCommandTooLong);

  // The machine's card buffer is shared: each request overwrites the previous command and
  // response.
  std::uint8_t* buffer = machine_.cardBuffer;
  // Command bytes CLA 0xC0, INS 0x18, then P1 as the operation and P2.
  const std::uint8_t header[4] = {0xC0, 0x18, p1, p2};
  std::memcpy(buffer, header, 4);
  std::size_t at = 4;
  if (extended) {
    buffer[at++] = 0;
    if (!data.empty()) {
      be::Store16(buffer + at, static_cast<std::uint16_t>(data.size()));
      at += 2;
    }
  } else if (!data.empty()) {
    buffer[at++] = static_cast<std::uint8_t>(data.size());
  }
  if (!data.empty()) std::memcpy(buffer + at, data.data(), data.size());
  at += data.size();
  if (extended) {
    be::Store16(buffer + at, static_cast<std::uint16_t>(le));
    at += 2;
  } else {
    buffer[at++] = static_cast<std::uint8_t>(le);
  }

  // On entry this is the command length. The exchange writes the response into the same buffer and
  // replaces the length.
  std::uint16_t responseLength = static_cast<std::uint16_t>(at);
  try {
    card_.Exchange(reader, buffer, responseLength, BytecodeMachine::kCardBufferSize);
    machine_.SetSysWord(sys::kResponseLength, 0);
    if (responseLength < 2) {
      machine_.cardLength = 0;
      FailWithStatus(swCardError);
    }
    // The last two bytes of the kept response are SW1 SW2, which are copied into the system word.
    responseLength = std::min<std::uint16_t>(responseLength, BytecodeMachine::kCardBufferSize);
    machine_.cardLength = responseLength;
    machine_.SetSysWord(sys::kResponseLength, static_cast<std::uint16_t>(responseLength - 2));
    machine_.SetSysWord(sys::kSW1SW2, be::Load16(buffer + responseLength - 2));
  } catch (const CommsException& e) {
    // Communication and secure-messaging exceptions become status words, so the check below turns
    // them into feCommsError.
    machine_.SetSysWord(sys::kSW1SW2, e.sw());
  } catch (const SMException& e) {
    // As the card command instruction reports it: never an exception the program cannot see.
    machine_.SetSysWord(sys::kLibError, SMLibError(e.code()));
    machine_.SetSysWord(sys::kSW1SW2, swSMError);
  }
  const std::uint16_t sw = machine_.SysWord(sys::kSW1SW2);
  if (sw != 0x9000 && (sw >> 8) != 0x61) Fail(feCommsError);
  // Data before SW1 SW2; with none there is not even a status byte, which counts as a card error.
  const std::size_t replyLength = machine_.cardLength >= 2 ? machine_.cardLength - 2u : 0u;
  if (replyLength == 0) FailWithStatus(swCardError);

  const std::uint8_t status = buffer[0];
  if (status == kCardStatusTooManyFiles) Fail(feTooManyCardFiles);
  if (status == kCardStatusNotOpen) {
    if (currentFile >= 1 && currentFile <= kFileCount) {
      FileSlot& slot = slots_[currentFile - 1u];
      if (slot.IsCardFile()) slot.Free();
    }
    Fail(feFileNotOpen);
  }
  if (status != kCardStatusOk) Fail(status);
  // Example: a 5-byte response (status, two data bytes, SW1, SW2) gives replyLength 3 and returns
  // the two data bytes.
  return FileBytes(buffer + 1, buffer + replyLength);
}

FileBytes FileTable::CardPathRequest(std::uint8_t p1, std::uint32_t le, std::uint8_t p2,
                                     std::span<const std::uint8_t> data,
                                     ProcessorCardReader** reader) {
  ProcessorCardReader* target = nullptr;
  try {
    // The reader is chosen by the machine's ComPort system byte. A failure records its status word
    // and ends as feCommsError.
    target = &card_.Reader(machine_.SysByte(sys::kComPort));
  } catch (const CommsException& e) {
    machine_.SetSysWord(sys::kSW1SW2, e.sw());
    Fail(feCommsError);
  }
  // The caller gets the reader so that OpenFile can tie the new entry to it.
  if (reader != nullptr) *reader = target;
  return CardFileRequest(*target, p1, le, p2, data);
}

// ---- Directories ---------------------------------------------------------------------------

namespace {

struct DirectoryOperation {
  std::uint8_t cardOp;
  int (*host)(const char* path);
};

int MakeDirectory(const char* path) { return ::mkdir(path, 0777); }
int RemoveDirectory(const char* path) { return ::rmdir(path); }
int ChangeDirectory(const char* path) { return ::chdir(path); }
int DeleteFile(const char* path) {
  // As the host's file deletion: a directory is not a file it deletes.
  struct stat st;
  if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    // Refusing a directory as EACCES makes FailHost report feAccessDenied.
    errno = EACCES;
    return -1;
  }
  return ::unlink(path);
}

}  // namespace

// Each expansion defines one directory method. It marks the listing stale, then either sends the
// card operation (Le 1, empty reply expected) or runs the host function and maps errno through
// FailHost.
#define KX_DIRECTORY_OPERATION(Name, op, function)                                       \
  void FileTable::Name(std::string_view name) {                                          \
    listingStale_ = true;                                                                \
    if (const auto card = CardName(name)) {                                              \
      ExpectReply(CardPathRequest(op, 1, 0, Bytes(*card)), 0);                           \
      return;                                                                            \
    }                                                                                    \
    const std::string path = HostPathOrFail(name, feFileNotFound);                       \
    if (function(path.c_str()) != 0) FailHost(errno, feFileNotFound, feUnexpectedError); \
  }
KX_DIRECTORY_OPERATION(MkDir, kMakeDirectory, MakeDirectory)
KX_DIRECTORY_OPERATION(RmDir, kRemoveDirectory, RemoveDirectory)
KX_DIRECTORY_OPERATION(ChDir, kChangeDirectory, ChangeDirectory)
KX_DIRECTORY_OPERATION(Kill, kDeleteFile, DeleteFile)
#undef KX_DIRECTORY_OPERATION

std::string FileTable::CurDir(std::string_view drive) {
  bool card = false;
  // "@" means the card, any other non-empty drive must be a host drive, and an empty drive follows
  // the current drive.
  if (!drive.empty() && drive[0] == '@') {
    card = true;
  } else if (!drive.empty()) {
    if (!IsHostDrive(drive[0])) Fail(feInvalidDrive);
  } else {
    card = cardIsCurrentDrive_;
  }
  if (card) {
    // The card's reply after the status byte is the directory name as raw bytes.
    const FileBytes reply = CardPathRequest(kCurrentDirectory, 0, 0, {});
    return std::string(reply.begin(), reply.end());
  }
  std::vector<char> path(4096);
  // The buffer starts at 4 KiB and doubles on ERANGE; 2 MiB is the last size tried before
  // feUnexpectedError.
  while (::getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE || path.size() > (1u << 20)) Fail(feUnexpectedError);
    path.resize(path.size() * 2);
  }
  return path.data();
}

void FileTable::ListHost(std::string_view pattern) {
  listing_.clear();
  const HostPath host = ToHostPath(pattern);
  if (host.error == 0) {
    const std::size_t slash = host.path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : host.path.substr(0, slash);
    const std::string_view last = slash == std::string::npos
                                      ? std::string_view(host.path)
                                      : std::string_view(host.path).substr(slash + 1);
    // An empty wildcard part, an unreadable directory or a failed path conversion all give an
    // empty list, not an error.
    if (!last.empty()) {
      if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
          const std::string_view name = entry->d_name;
          if (name == "." || name == "..") continue;
          if (MatchesHostPattern(last, name)) listing_.emplace_back(name);
        }
        ::closedir(dir);
      }
    }
  }
  // The sorted list is cached with its pattern, so DirEntry can walk it after DirCount without
  // rereading the directory.
  std::ranges::sort(listing_, LessWithoutCase);
  listingStale_ = false;
  listedPattern_.assign(pattern);
}

int FileTable::DirCount(std::string_view pattern) {
  if (const auto card = CardName(pattern)) {
    // Le 3 covers the status byte and the two-byte count.
    return NumberReply(CardPathRequest(kDirectoryCount, 3, 0, Bytes(*card)), 2);
  }
  ListHost(pattern);
  return static_cast<int>(listing_.size());
}

std::string FileTable::DirEntry(std::string_view pattern, int index) {
  // Entries are numbered from 1.
  if (index < 1) Fail(feBadFilenum);
  if (const auto card = CardName(pattern)) {
    if (card->size() > kMaxCardName) FailWithStatus(swCommandTooLong);
    FileBytes data;
    AppendBE16(data, static_cast<std::uint16_t>(index));
    Append(data, *card);
    const FileBytes reply = CardPathRequest(kDirectoryEntry, 0, 0, data);
    return std::string(reply.begin(), reply.end());
  }
  // The directory is reread only when the listing is stale or the pattern differs from the cached
  // one.
  if (listingStale_ || listedPattern_ != pattern) ListHost(pattern);
  if (static_cast<std::size_t>(index) > listing_.size()) Fail(feBadFilenum);
  return listing_[static_cast<std::size_t>(index) - 1];
}

void FileTable::Name(std::string_view oldName, std::string_view newName) {
  listingStale_ = true;
  if (oldName.empty() || newName.empty()) Fail(feBadFilename);
  if (const auto card = CardName(oldName)) {
    if (newName.size() >= 2 && newName[1] == ':') {
      if (newName[0] != '@') Fail(feRenameError);
      newName.remove_prefix(2);
    }
    // Card rename data: one byte with the old name's length, the old name, then the new name with
    // any "@:" removed. A host drive on the new name is feRenameError.
    if (card->size() + newName.size() > kMaxCardName + 1) FailWithStatus(swCommandTooLong);
    FileBytes data;
    data.push_back(static_cast<std::uint8_t>(card->size()));
    Append(data, *card);
    Append(data, newName);
    ExpectReply(CardPathRequest(kRename, 1, 0, data), 0);
    return;
  }
  // A host file cannot be renamed onto the card.
  if (newName.size() >= 2 && newName[0] == '@' && newName[1] == ':') Fail(feRenameError);
  std::string target(newName);
  // A target ending in a separator takes the old name's last component: "a.txt" to "backup/"
  // becomes "backup/a.txt".
  if (target.back() == '\\' || target.back() == '/') target += LastComponent(oldName);
  if (target.size() > kMaxStringLength) Fail(feNameTooLong);

  const std::string from = HostPathOrFail(oldName, feFileNotFound);
  const HostPath to = ToHostPath(target);
  if (to.error == EINVAL) Fail(feBadFilename);
  if (to.error != 0) Fail(feRenameError);
  // Never replaces an existing file or directory.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.path.c_str(), RENAME_NOREPLACE) == 0) return;
  // An existing target or missing permission reports feFileAlreadyExists, and a move across file
  // systems reports feRenameError.
  switch (errno) {
    case EEXIST:
    case ENOTEMPTY:
    case EACCES:
    case EPERM:
      Fail(feFileAlreadyExists);
    case EXDEV:
      Fail(feRenameError);
    case ENOENT:
      Fail(feFileNotFound);
    case ENAMETOOLONG:
      Fail(feNameTooLong);
    default:
      Fail(feUnexpectedError);
  }
}

// ---- Attributes ----------------------------------------------------------------------------

namespace {

// Attribute bits as the program sees them; GetAt only ever builds read-only, hidden, directory and
// archive from the host.
constexpr std::uint16_t kAttrReadOnly = 0x01;
constexpr std::uint16_t kAttrHidden = 0x02;
constexpr std::uint16_t kAttrDirectory = 0x10;
constexpr std::uint16_t kAttrArchive = 0x20;
constexpr std::uint16_t kAttrNormal = 0x80;

}  // namespace

std::uint16_t FileTable::GetAttr(std::string_view name) {
  if (const auto card = CardName(name)) {
    // Le 3 covers the status byte and the two-byte attribute word.
    return NumberReply(CardPathRequest(kGetAttributes, 3, 0, Bytes(*card)), 2);
  }
  const std::string path = HostPathOrFail(name, feFileNotFound);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) FailHost(errno, feFileNotFound, feUnexpectedError);
  // The host's attributes as the program knows them: directory or archive (a file), read-only
  // when the owner may not write, hidden for names starting with a dot.
  std::uint16_t attributes = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
  // Only the owner's write bit decides read-only.
  if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  const std::string_view last = LastComponent(path);
  // ".profile" is hidden, while "." and ".." are not.
  if (last.size() > 1 && last[0] == '.' && last != "..") attributes |= kAttrHidden;
  if (attributes == 0) attributes = kAttrNormal;
  return attributes & ~std::uint16_t{0x40};
}

void FileTable::SetAttr(std::string_view name, std::uint16_t attributes) {
  // Card files take no attribute changes here: feRemoteFile.
  if (CardName(name)) Fail(feRemoteFile);
  const std::string path = HostPathOrFail(name, feFileNotFound);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) FailHost(errno, feFileNotFound, feUnexpectedError);
  // Only the read-only bit has a host counterpart: the write permissions.
  mode_t mode = st.st_mode & 07777;
  // Setting read-only clears all three write bits; clearing it gives back only the owner's.
  if ((attributes & kAttrReadOnly) != 0) {
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  } else {
    mode |= S_IWUSR;
  }
  if (::chmod(path.c_str(), mode) != 0) FailHost(errno, feFileNotFound, feUnexpectedError);
}

void FileTable::CardFileInfo(std::string_view name, std::uint32_t address) {
  // The seven bytes are zeroed before any check, so a failing call leaves zeros at the address.
  std::uint8_t* to = machine_.Span(address, 7);
  std::memset(to, 0, 7);
  const auto card = CardName(name);
  if (!card) Fail(feNotRemoteFile);
  // Le 8 covers the status byte and the seven information bytes, which ExpectReply requires
  // exactly.
  const FileBytes reply = CardPathRequest(kInformation, 8, 0, Bytes(*card));
  ExpectReply(reply, 7);
  std::memcpy(machine_.Span(address, 7), reply.data(), 7);
}

void FileTable::CardFileControl(std::uint8_t m, std::string_view name, std::uint8_t b1,
                                std::uint8_t b2) {
  // Both low bits of m set is rejected as a bad system call, before any name check.
  if ((m & 3) == 3) machine_.RaisePCodeError(pcBadSystemCall);
  const auto card = CardName(name);
  if (!card) Fail(feNotRemoteFile);
  if (card->size() > kMaxCardName) FailWithStatus(swCommandTooLong);
  // b2 goes first, then b1, then the name.
  FileBytes data = {b2, b1};
  Append(data, *card);
  ExpectReply(CardPathRequest(kControl, 1, m, data), 0);
}

// ---- Positioning ---------------------------------------------------------------------------

std::int64_t FileTable::HostOffset(const FileSlot& slot, std::int32_t position) const {
  // Positions are 1-based and random files count records: position 3 with record length 20 gives
  // offset 40.
  if (position < 1) Fail(feSeekError);
  std::int64_t offset = std::int64_t{position} - 1;
  if (slot.mode == FileSlot::kRandom) offset *= slot.recordLength;
  if (offset > kMaxHostOffset) Fail(feSeekError);
  return offset;
}

void FileTable::FlushIfWritten(FileSlot& slot) {
  // Buffered output is flushed first, so the length and position seen include it.
  if (slot.lastOperation == FileSlot::kWriting && !slot.host->Flush()) Fail(feWriteError);
}

void FileTable::Seek(int file, std::int32_t position) {
  FileSlot& slot = Select(file);
  // Checked here too, because card files never reach HostOffset.
  if (position < 1) Fail(feSeekError);
  if (slot.IsCardFile()) {
    FileBytes data;
    // The card receives the 1-based position as four big-endian bytes, not a byte offset.
    AppendBE32(data, static_cast<std::uint32_t>(position));
    ExpectReply(OpenFileRequest(slot, kSeek, 1, data), 0);
    return;
  }
  const std::int64_t offset = HostOffset(slot, position);
  FlushIfWritten(slot);
  const std::int64_t length = slot.host->Length();
  if (length < 0) Fail(feSeekError);
  // Past the end, only writable binary or random files are extended; read-only or sequential files
  // get feSeekError.
  if (offset > length) {
    if (slot.access == FileSlot::kRead || !slot.IsBinaryOrRandom()) Fail(feSeekError);
    if (!slot.host->ExtendTo(offset)) Fail(feSeekError);
  }
  if (!slot.host->SetPosition(offset)) Fail(feSeekError);
}

std::int32_t FileTable::Loc(int file) {
  FileSlot& slot = Select(file);
  if (slot.IsCardFile()) {
    // Le 5 covers the status byte and the four-byte position.
    return static_cast<std::int32_t>(NumberReply(OpenFileRequest(slot, kPosition, 5), 4));
  }
  std::int64_t position = slot.host->Position();
  if (position < 0) Fail(feSeekError);
  // Random files report record numbers: byte offset 45 with record length 20 is record 2
  // (0-based), returned as 3.
  if (slot.mode == FileSlot::kRandom) position /= slot.recordLength;
  return static_cast<std::int32_t>(position + 1);
}

std::int32_t FileTable::Lof(int file) {
  FileSlot& slot = Select(file);
  if (slot.IsCardFile()) {
    return static_cast<std::int32_t>(NumberReply(OpenFileRequest(slot, kLengthOfFile, 5), 4));
  }
  FlushIfWritten(slot);
  const std::int64_t length = slot.host->Length();
  if (length < 0) Fail(feSeekError);
  return static_cast<std::int32_t>(length);
}

std::int16_t FileTable::Eof(int file) {
  FileSlot& slot = Select(file);
  if (slot.IsCardFile()) {
    return static_cast<std::int16_t>(NumberReply(OpenFileRequest(slot, kEndOfFile, 3), 2));
  }
  // Buffered output counts towards the length.
  FlushIfWritten(slot);
  const std::int64_t position = slot.host->Position();
  const std::int64_t length = slot.host->Length();
  if (position < 0 || length < 0) Fail(feSeekError);
  // -1 at the end and 0 otherwise.
  return position == length ? -1 : 0;
}

// ---- Binary and random transfer ------------------------------------------------------------

FileBytes FileTable::Get(int file, std::int16_t n) {
  currentFile = static_cast<std::uint16_t>(file);
  FileSlot& slot = PrepareRead(false);
  // A negative count is feRecordTooLong before any card or host work.
  if (n < 0) Fail(feRecordTooLong);
  if (slot.IsCardFile()) {
    return OpenFileRequest(slot, kGet, ReadLe(*slot.reader, static_cast<std::uint32_t>(n)));
  }
  // A random read longer than one record is refused, and a short host read (end of file) is
  // feReadError too.
  if (slot.mode == FileSlot::kRandom && n > slot.recordLength) Fail(feReadError);
  FileBytes bytes(static_cast<std::size_t>(n));
  if (slot.host->Read(bytes.data(), bytes.size()) != bytes.size()) Fail(feReadError);
  // A read shorter than a record skips to the next record: record length 20 with n 8 moves the
  // position on by 12.
  if (slot.mode == FileSlot::kRandom && n < slot.recordLength) {
    const std::int64_t position = slot.host->Position();
    if (position < 0 || !slot.host->SetPosition(position + slot.recordLength - n)) {
      Fail(feReadError);
    }
  }
  return bytes;
}

FileBytes FileTable::GetAt(int file, std::int32_t position, std::int16_t n) {
  currentFile = static_cast<std::uint16_t>(file);
  FileSlot& slot = PrepareRead(false);
  if (n < 0) Fail(feRecordTooLong);
  if (slot.IsCardFile()) {
    FileBytes data;
    AppendBE32(data, static_cast<std::uint32_t>(position));
    return OpenFileRequest(slot, kGetAt, ReadLe(*slot.reader, static_cast<std::uint32_t>(n)), data);
  }
  const std::int64_t offset = HostOffset(slot, position);
  const std::int64_t length = slot.host->Length();
  // Unlike Seek, a position past the end is refused here; Get then runs its own checks again.
  if (length < 0 || offset > length) Fail(feSeekError);
  if (!slot.host->SetPosition(offset)) Fail(feSeekError);
  return Get(file, n);
}

void FileTable::Put(int file, std::span<const std::uint8_t> data) {
  currentFile = static_cast<std::uint16_t>(file);
  FileSlot& slot = PrepareWrite(false);
  if (slot.IsCardFile()) {
    ExpectReply(OpenFileRequest(slot, kPut, 1, data), 0);
    return;
  }
  // A random write longer than a record is refused, and a shorter one is padded with zero bytes: 5
  // bytes in a 20-byte record add 15 zeros.
  if (slot.mode == FileSlot::kRandom && data.size() > slot.recordLength) Fail(feWriteError);
  if (!slot.host->Write(data.data(), data.size())) Fail(feWriteError);
  if (slot.mode == FileSlot::kRandom && data.size() < slot.recordLength) {
    const std::vector<std::uint8_t> zeros(slot.recordLength - data.size());
    if (!slot.host->Write(zeros.data(), zeros.size())) Fail(feWriteError);
  }
}

void FileTable::PutAt(int file, std::int32_t position, std::span<const std::uint8_t> data) {
  currentFile = static_cast<std::uint16_t>(file);
  FileSlot& slot = PrepareWrite(false);
  if (slot.IsCardFile()) {
    FileBytes command;
    AppendBE32(command, static_cast<std::uint32_t>(position));
    command.insert(command.end(), data.begin(), data.end());
    ExpectReply(OpenFileRequest(slot, kPutAt, 1, command), 0);
    return;
  }
  const std::int64_t offset = HostOffset(slot, position);
  // Flushed before measuring, so buffered writes count towards the length.
  if (!slot.host->Flush()) Fail(feWriteError);
  const std::int64_t length = slot.host->Length();
  if (length < 0) Fail(feSeekError);
  // PrepareWrite(false) already limited this to writable binary or random files, so a position
  // past the end extends the file.
  if (offset > length && !slot.host->ExtendTo(offset)) Fail(feSeekError);
  if (!slot.host->SetPosition(offset)) Fail(feSeekError);
  Put(file, data);
}

}  // namespace kx
