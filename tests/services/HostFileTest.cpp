// Host files through the file table: mode bytes, sharing, positioning, record transfer,
// directories, rename and attributes, on real files in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/Codes.h"
#include "base/Exceptions.h"
#include "services/FileTable.h"
#include "services/MachineCard.h"
#include "support/ProgramFixture.h"
#include "support/StatusWord.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes, and a missing file gives an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the next step, and any existing content is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

FileBytes B(const std::string& s) { return {s.begin(), s.end()}; }

// Each test gets a fresh temporary directory and a machine that runs a program made only of END,
// with the machine services installed.
class HostFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kxfilesXXXXXX";
    // mkdtemp writes the created path into pattern in place, so dir can take its value afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    machine = LoadProgram("END");
    InstallMachineServices(*machine);
    // The cast treats the installed file service as a FileTable, which the tests then call
    // directly.
    files = static_cast<FileTable*>(machine->files.get());
  }
  void TearDown() override {
    // The machine is released before the directory is removed, so its open files are closed first.
    machine.reset();
    fs::remove_all(dir);
  }
  // A program's name for a file in the temporary directory, in the host's own form.
  std::string Name(const std::string& leaf) const { return (dir / leaf).string(); }
  std::uint16_t Open(int file, const std::string& leaf, std::uint8_t mode,
                     std::uint16_t recordLength = 0) {
    // Gives the file error code of the open, which the tests compare with feFileOK on success. The
    // open acts on currentFile, so the file number has to be set first.
    return FileErrorOf([&] {
      files->currentFile = static_cast<std::uint16_t>(file);
      files->OpenFile(Name(leaf), recordLength, mode);
    });
  }

  fs::path dir;
  std::unique_ptr<TestMachine> machine;
  FileTable* files = nullptr;
};

// Mode bytes: bits 4-7 mode, 2-3 access, 0-1 sharing.
struct ModeCase {
  const char* what;
  std::uint8_t mode;
  std::uint16_t recordLength;
  bool exists;
  std::uint16_t error;
  // contentAfter lets one table check both the error code and whether an open truncated, kept or
  // created the file.
  const char* contentAfter;  // content of the file after the open (nullptr: must not exist)
};

TEST_F(HostFileTest, ModeByteTable) {
  // Worked decode of 0x2F: 0x2F >> 4 gives mode 2 (binary), (0x2F >> 2) & 3 gives access 3
  // (read-write), and 0x2F & 3 gives sharing 3. Likewise 0x5C is mode 5 (random) with access 3 and
  // sharing 0, and 0x24 is binary with access 1 (read).
  const ModeCase cases[] = {
      {"binary read-write exclusive creates", 0x2F, 0, false, feFileOK, ""},
      {"binary read-write keeps content", 0x2C, 0, true, feFileOK, "old"},
      {"binary read of missing", 0x24, 0, false, feFileNotFound, nullptr},
      {"binary write truncates", 0x28, 0, true, feFileOK, ""},
      {"binary access 0", 0x20, 0, true, feInvalidAccess, "old"},
      {"input read", 0x34, 0, true, feFileOK, "old"},
      {"input read of missing", 0x34, 0, false, feFileNotFound, nullptr},
      {"input write", 0x38, 0, true, feInvalidAccess, "old"},
      {"output write exclusive truncates", 0x4B, 0, true, feFileOK, ""},
      {"output write creates", 0x4B, 0, false, feFileOK, ""},
      {"output read", 0x44, 0, true, feInvalidAccess, "old"},
      {"random read record 0", 0x54, 0, true, feBadParameter, "old"},
      {"random access 0", 0x50, 0, true, feInvalidAccess, "old"},
      {"random access 0 with record", 0x50, 16, true, feInvalidAccess, "old"},
      {"random read-write", 0x5C, 16, true, feFileOK, "old"},
      {"append write keeps content", 0x68, 0, true, feFileOK, "old"},
      {"append read-write creates", 0x6C, 0, false, feFileOK, ""},
      {"append read", 0x64, 0, true, feInvalidAccess, "old"},
      {"mode 0", 0x04, 0, true, feInvalidMode, "old"},
      {"mode 1", 0x14, 0, true, feInvalidMode, "old"},
      {"mode 7", 0x74, 0, true, feInvalidMode, "old"},
      {"mode 15", 0xF4, 0, true, feInvalidMode, "old"},
  };
  int n = 0;
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own file m0, m1 and so on, so a file left by one case never affects the
    // next.
    const std::string leaf = "m" + std::to_string(n++);
    if (c.exists) WriteAll(dir / leaf, "old");
    EXPECT_EQ(Open(1, leaf, c.mode, c.recordLength), c.error);
    // A slot counts as in use exactly when the open succeeded.
    EXPECT_EQ(files->slot(1).InUse(), c.error == feFileOK);
    // Closes slot 1 so the next case can open it again.
    machine->CloseFilesAndReleaseReader();
    if (c.contentAfter == nullptr) {
      EXPECT_FALSE(fs::exists(dir / leaf));
    } else {
      EXPECT_EQ(ReadAll(dir / leaf), c.contentAfter);
    }
  }
}

TEST_F(HostFileTest, FileNumbersAndEntries) {
  // Valid file numbers run from 1 to 32, so 0, 33 and -1 are refused before any slot is looked at.
  for (int file : {0, 33, -1}) {
    EXPECT_EQ(FileErrorOf([&] { files->CloseFile(file); }), feBadFilenum);
    EXPECT_EQ(FileErrorOf([&] { files->Loc(file); }), feBadFilenum);
    EXPECT_EQ(FileErrorOf([&] { files->Get(file, 1); }), feBadFilenum);
  }
  EXPECT_EQ(FileErrorOf([&] { files->Lof(5); }), feFileNotOpen);
  EXPECT_EQ(Open(5, "a", 0x2C), feFileOK);
  // Opening a slot that is already in use fails even when the name differs.
  EXPECT_EQ(Open(5, "b", 0x2C), feFileOpen);
  EXPECT_EQ(files->FirstFreeFile(), 1);
  for (int file = 1; file <= 32; ++file) {
    if (file != 5) {
      ASSERT_EQ(Open(file, "f" + std::to_string(file), 0x2C), feFileOK);
    }
  }
  // With all 32 slots in use, no free number is left.
  EXPECT_EQ(FileErrorOf([&] { files->FirstFreeFile(); }), feTooManyOpenFiles);
  EXPECT_EQ(FileErrorOf([&] { files->CloseFile(7); }), feFileOK);
  EXPECT_EQ(files->FirstFreeFile(), 7);
  files->CloseAllFiles();
  EXPECT_EQ(files->FirstFreeFile(), 1);
}

TEST_F(HostFileTest, SharingModesMapToLocks) {
  struct Case {
    std::uint8_t first, second;
    std::uint16_t secondError;
  };
  // 0x34 input shared; 0x35/0x36/0x37 input denying others; 0x2C binary read-write shared;
  // 0x2F exclusive; 0x4B output exclusive; 0x48 output shared.
  const Case cases[] = {
      {0x34, 0x34, feFileOK},       {0x34, 0x2C, feFileOK},       {0x2C, 0x48, feFileOK},
      {0x2F, 0x34, feFileNotFound}, {0x34, 0x37, feFileNotFound}, {0x35, 0x34, feFileNotFound},
      {0x36, 0x2C, feOpenError},    {0x2F, 0x4B, feOpenError},    {0x34, 0x4B, feOpenError},
  };
  for (const Case& c : cases) {
    // Shows the two mode bytes in hex, for example "34 then 4b".
    SCOPED_TRACE(::testing::Message() << std::hex << int{c.first} << " then " << int{c.second});
    // Each case starts from the same content, and CloseAllFiles at the end of the case releases
    // both opens.
    WriteAll(dir / "shared", "content");
    ASSERT_EQ(Open(1, "shared", c.first), feFileOK);
    EXPECT_EQ(Open(2, "shared", c.second), c.secondError);
    // A refused open never truncates: the exclusive output open above leaves the content.
    EXPECT_EQ(ReadAll(dir / "shared"),
              c.secondError == feFileOK && c.second == 0x48 ? "" : "content");
    files->CloseAllFiles();
  }
  // Closing releases the lock.
  ASSERT_EQ(Open(1, "shared", 0x2F), feFileOK);
  files->CloseFile(1);
  EXPECT_EQ(Open(2, "shared", 0x2F), feFileOK);
}

TEST_F(HostFileTest, SeekPastTheEnd) {
  WriteAll(dir / "r", std::string(100, 'x'));
  ASSERT_EQ(Open(1, "r", 0x5C, 16), feFileOK);  // random, read and write
  // Record 11 starts at (11 - 1) * 16 = 160, so a read-write file of 100 bytes grows to 160, and
  // the 60 new bytes are zeros.
  files->Seek(1, 11);
  EXPECT_EQ(fs::file_size(dir / "r"), 160u);
  EXPECT_EQ(files->Loc(1), 11);
  EXPECT_EQ(files->Lof(1), 160);
  EXPECT_EQ(ReadAll(dir / "r").substr(100), std::string(60, '\0'));

  ASSERT_EQ(Open(2, "r", 0x54, 16), feFileOK);  // random, read only
  // A read-only file cannot grow: record 12 starts at 176, past the end at 160, and record 0 is
  // below the first record.
  EXPECT_EQ(FileErrorOf([&] { files->Seek(2, 12); }), feSeekError);
  EXPECT_EQ(FileErrorOf([&] { files->Seek(2, 0); }), feSeekError);
  EXPECT_EQ(FileErrorOf([&] { files->Seek(2, 11); }), feFileOK);  // exactly the end
  // A record offset beyond 2^31 - 1 is refused rather than wrapped.
  EXPECT_EQ(FileErrorOf([&] { files->Seek(1, 0x7FFFFFFF); }), feSeekError);
  WriteAll(dir / "t", "abc");
  ASSERT_EQ(Open(3, "t", 0x48), feFileOK);  // output (text) cannot be extended
  EXPECT_EQ(FileErrorOf([&] { files->Seek(3, 10); }), feSeekError);
}

TEST_F(HostFileTest, RecordsAndPositions) {
  std::string records;
  // Builds five records of 16 bytes, 'a' to 'e', 80 bytes in all.
  for (char c = 'a'; c < 'f'; ++c) records += std::string(16, c);
  WriteAll(dir / "r", records);
  ASSERT_EQ(Open(1, "r", 0x5C, 16), feFileOK);
  // Each Get reads the next record even when it asks for only 4 of its 16 bytes, so the three
  // calls give "aaaa", "bbbb" and "cccc", and Loc then points at record 4.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(files->Get(1, 4), B(std::string(4, 'a' + i)));
  EXPECT_EQ(files->Loc(1), 4);
  // Asking for more bytes than the record length is a read error, and a negative count is a
  // record-too-long error.
  EXPECT_EQ(FileErrorOf([&] { files->Get(1, 17); }), feReadError);
  EXPECT_EQ(FileErrorOf([&] { files->Get(1, -1); }), feRecordTooLong);
  EXPECT_EQ(files->GetAt(1, 5, 2), B("ee"));
  EXPECT_EQ(files->Eof(1), -1);
  EXPECT_EQ(FileErrorOf([&] { files->GetAt(1, 7, 1); }), feSeekError);  // offset 96 > length 80

  // Put in random mode pads the record with zeros; too long is a write error.
  files->PutAt(1, 2, B("12345"));
  EXPECT_EQ(files->Loc(1), 3);
  EXPECT_EQ(FileErrorOf([&] { files->Put(1, B(std::string(17, 'z'))); }), feWriteError);
  // Record 8 starts at byte 112, so the file grows to 128 bytes, and records 6 and 7 (bytes 80 to
  // 111) are filled with zeros.
  files->PutAt(1, 8, B("end"));  // beyond the end: zero records in between
  EXPECT_EQ(files->Lof(1), 128);
  files->CloseFile(1);
  const std::string after = ReadAll(dir / "r");
  EXPECT_EQ(after.substr(16, 16), "12345" + std::string(11, '\0'));
  EXPECT_EQ(after.substr(80, 32), std::string(32, '\0'));
  EXPECT_EQ(after.substr(112), "end" + std::string(13, '\0'));
}

TEST_F(HostFileTest, BinaryTransferAcrossDirectionChanges) {
  ASSERT_EQ(Open(1, "b", 0x2C), feFileOK);
  // In binary mode positions are 1-based bytes, so an empty file reports position 1 and end of
  // file at once.
  EXPECT_EQ(files->Loc(1), 1);
  EXPECT_EQ(files->Eof(1), -1);
  files->Put(1, B("hello world"));
  // Byte position 7 is the 'w' of "hello world".
  files->Seek(1, 7);
  EXPECT_EQ(files->Get(1, 5), B("world"));
  files->Seek(1, 1);
  EXPECT_EQ(files->Get(1, 2), B("he"));
  // Write after read at the current position: "LL" replaces bytes 3 and 4, and the next read gives
  // byte 5.
  files->Put(1, B("LL"));  // read then write at the same position
  EXPECT_EQ(files->Get(1, 1), B("o"));
  // Only 6 bytes remain after position 5, so reading 10 fails.
  EXPECT_EQ(FileErrorOf([&] { files->Get(1, 10); }), feReadError);
  EXPECT_EQ(files->Lof(1), 11);
  files->CloseFile(1);
  EXPECT_EQ(ReadAll(dir / "b"), "heLLo world");

  // Direction and mode checks.
  WriteAll(dir / "in", "x");
  ASSERT_EQ(Open(2, "in", 0x24), feFileOK);  // binary read only
  EXPECT_EQ(FileErrorOf([&] { files->Put(2, B("y")); }), feInvalidAccess);
  ASSERT_EQ(Open(3, "in", 0x34), feFileOK);  // input: text only
  EXPECT_EQ(FileErrorOf([&] { files->Get(3, 1); }), feInvalidMode);
  files->currentFile = 2;
  // Slot 2 is the binary read-only open, and PrepareRead(true) refuses it with feInvalidMode.
  EXPECT_EQ(FileErrorOf([&] { files->PrepareRead(true); }), feInvalidMode);
}

TEST_F(HostFileTest, ProgramEndClosesEveryFileAndReleasesItsLock) {
  ASSERT_EQ(Open(3, "w", 0x2F), feFileOK);
  files->Put(3, B("kept"));
  // The program's END closes file 3, and the exclusive reopen below shows that its lock is gone.
  ASSERT_TRUE(RunProgram(*machine).ended);  // END closes files
  EXPECT_FALSE(files->slot(3).InUse());
  EXPECT_EQ(ReadAll(dir / "w"), "kept");
  EXPECT_EQ(Open(4, "w", 0x2F), feFileOK);
}

TEST_F(HostFileTest, NamesAreUsedAsGivenAndNeverCut) {
  // Backslashes separate, C: is the host drive, other drives cannot be selected.
  fs::create_directory(dir / "sub");
  WriteAll(dir / "sub" / "x", "1");
  files->currentFile = 1;
  // The backslash works as a separator and the "C:" prefix as the host drive, so the name reaches
  // the same file as sub/x.
  EXPECT_EQ(FileErrorOf([&] { files->OpenFile("C:" + Name("sub") + "\\x", 0, 0x24); }), feFileOK);
  files->currentFile = 2;
  EXPECT_EQ(FileErrorOf([&] { files->OpenFile("d:" + Name("sub/x"), 0, 0x24); }), feFileNotFound);
  // An embedded NUL would cut the name: refused.
  std::string withNul = Name("sub/x");
  // Appends a NUL and "tail", five bytes in all, so the host would only see the text before the
  // NUL.
  withNul += std::string("\0tail", 5);
  EXPECT_EQ(FileErrorOf([&] { files->OpenFile(withNul, 0, 0x24); }), feBadFilename);
  // A name longer than the host allows is a file error, not a shorter name.
  const std::string longName = Name(std::string(300, 'n'));
  // A 300-byte last component is refused as too long, while 255 bytes are accepted.
  EXPECT_EQ(FileErrorOf([&] { files->OpenFile(longName, 0, 0x4B); }), feNameTooLong);
  EXPECT_EQ(FileErrorOf([&] { files->OpenFile(Name(std::string(255, 'n')), 0, 0x4B); }), feFileOK);
}

TEST_F(HostFileTest, DirectoryListingIsSortedWithoutRegardToCase) {
  for (const char* name : {"beta.txt", "Alpha.TXT", "gamma.bin", "alpha2.txt", "README"}) {
    WriteAll(dir / name, "");
  }
  fs::create_directory(dir / "Docs");
  struct Case {
    std::string pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"*.txt", {"Alpha.TXT", "alpha2.txt", "beta.txt"}},
      {"*", {"Alpha.TXT", "alpha2.txt", "beta.txt", "Docs", "gamma.bin", "README"}},
      {"*.*", {"Alpha.TXT", "alpha2.txt", "beta.txt", "Docs", "gamma.bin", "README"}},
      {"?lpha*", {"Alpha.TXT", "alpha2.txt"}},
      {"readme", {"README"}},
      {"none*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Patterns are joined to the directory with a backslash, as a program would write them.
    const std::string pattern = dir.string() + "\\" + c.pattern;
    ASSERT_EQ(files->DirCount(pattern), static_cast<int>(c.names.size()));
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // Entries are numbered from 1 and sorted without regard to case, so "Docs" comes between
      // "beta.txt" and "gamma.bin".
      EXPECT_EQ(files->DirEntry(pattern, static_cast<int>(i + 1)), c.names[i]);
    }
    // Index 0 and any index past the count are refused alike.
    EXPECT_EQ(FileErrorOf([&] { files->DirEntry(pattern, static_cast<int>(c.names.size() + 1)); }),
              feBadFilenum);
    EXPECT_EQ(FileErrorOf([&] { files->DirEntry(pattern, 0); }), feBadFilenum);
  }
  // DirEntry lists again after a change.
  const std::string pattern = Name("*.bin");
  EXPECT_EQ(files->DirEntry(pattern, 1), "gamma.bin");
  files->Kill(Name("gamma.bin"));
  EXPECT_EQ(FileErrorOf([&] { files->DirEntry(pattern, 1); }), feBadFilenum);
  // A pattern far longer than 256 bytes is kept whole.
  EXPECT_EQ(files->DirCount(Name(std::string(600, '*'))), 5);
}

TEST_F(HostFileTest, DirectoryOperations) {
  files->MkDir(Name("d"));
  EXPECT_TRUE(fs::is_directory(dir / "d"));
  // Creating a directory that already exists gives feUnexpectedError, while a missing parent gives
  // feFileNotFound.
  EXPECT_EQ(FileErrorOf([&] { files->MkDir(Name("d")); }), feUnexpectedError);
  EXPECT_EQ(FileErrorOf([&] { files->MkDir(Name("no/d")); }), feFileNotFound);
  EXPECT_EQ(FileErrorOf([&] { files->Kill(Name("d")); }), feAccessDenied);
  EXPECT_EQ(FileErrorOf([&] { files->Kill(Name("missing")); }), feFileNotFound);
  WriteAll(dir / "d" / "f", "");
  // A directory that still holds a file cannot be removed, so its file is deleted first.
  EXPECT_EQ(FileErrorOf([&] { files->RmDir(Name("d")); }), feUnexpectedError);  // not empty
  files->Kill(Name("d\\f"));
  files->RmDir(Name("d"));
  EXPECT_FALSE(fs::exists(dir / "d"));

  const fs::path before = fs::current_path();
  // ChDir changes the working directory of the whole process, so it is set back afterwards for the
  // tests that follow.
  files->ChDir(dir.string());
  EXPECT_EQ(files->CurDir(""), dir.string());
  // Only drive letter c (or no drive) is accepted, and D or 1 is an invalid drive.
  EXPECT_EQ(files->CurDir("c"), dir.string());
  EXPECT_EQ(FileErrorOf([&] { files->CurDir("D"); }), feInvalidDrive);
  EXPECT_EQ(FileErrorOf([&] { files->CurDir("1"); }), feInvalidDrive);
  fs::current_path(before);
  EXPECT_EQ(FileErrorOf([&] { files->ChDir(Name("missing")); }), feFileNotFound);
}

TEST_F(HostFileTest, RenameNeverReplaces) {
  fs::create_directory(dir / "sub");
  WriteAll(dir / "a.txt", "a");
  // A target ending in a separator moves the file into that directory under its old name.
  files->Name(Name("a.txt"), Name("sub\\"));
  EXPECT_EQ(ReadAll(dir / "sub" / "a.txt"), "a");

  WriteAll(dir / "x", "x");
  EXPECT_EQ(FileErrorOf([&] { files->Name(Name("x"), "@:y"); }), feRenameError);
  // An existing target is refused, and both files keep their content.
  EXPECT_EQ(FileErrorOf([&] { files->Name(Name("x"), Name("sub/a.txt")); }), feFileAlreadyExists);
  EXPECT_EQ(ReadAll(dir / "x"), "x");
  EXPECT_EQ(ReadAll(dir / "sub" / "a.txt"), "a");
  EXPECT_EQ(FileErrorOf([&] { files->Name(Name("missing"), Name("y")); }), feFileNotFound);
  EXPECT_EQ(FileErrorOf([&] { files->Name("", Name("y")); }), feBadFilename);
  EXPECT_EQ(FileErrorOf([&] { files->Name(Name("x"), ""); }), feBadFilename);
  // Appending the old name's last component may not grow past the scratch area.
  const std::string longOld = Name(std::string(200, 'o'));
  const std::string longDir(32700, 'd');
  // The 200-byte old name would be appended to the 32700-byte directory, which goes past the
  // scratch area.
  EXPECT_EQ(FileErrorOf([&] { files->Name(longOld, longDir + "/"); }), feNameTooLong);
}

TEST_F(HostFileTest, Attributes) {
  WriteAll(dir / "f", "");
  fs::create_directory(dir / "d");
  WriteAll(dir / ".hidden", "");
  // A plain file gives 0x20, a directory 0x10, and a name starting with '.' adds 0x02, giving
  // 0x22.
  EXPECT_EQ(files->GetAttr(Name("f")), 0x20);
  EXPECT_EQ(files->GetAttr(Name("d")), 0x10);
  EXPECT_EQ(files->GetAttr(Name(".hidden")), 0x22);
  // Bit 0x01 can be set and cleared again, as the reads that follow show.
  files->SetAttr(Name("f"), 0x21);
  EXPECT_EQ(files->GetAttr(Name("f")), 0x21);
  files->SetAttr(Name("f"), 0x20);
  EXPECT_EQ(files->GetAttr(Name("f")), 0x20);
  EXPECT_EQ(FileErrorOf([&] { files->GetAttr(Name("missing")); }), feFileNotFound);
  EXPECT_EQ(FileErrorOf([&] { files->SetAttr(Name("missing"), 0); }), feFileNotFound);
  // A name with the "@:" prefix is refused here as a remote file, while a host name given to
  // CardFileInfo is refused as not remote.
  EXPECT_EQ(FileErrorOf([&] { files->SetAttr("@:f", 0); }), feRemoteFile);
  EXPECT_EQ(FileErrorOf([&] { files->CardFileInfo(Name("f"), 0x2100); }), feNotRemoteFile);
}

TEST_F(HostFileTest, PermissionFailuresNeverTruncate) {
  // Running as root ignores the permission bits, so the failures below would not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root ignores file permissions";
  WriteAll(dir / "ro", "keep");
  fs::permissions(dir / "ro", fs::perms::owner_read);
  EXPECT_EQ(Open(1, "ro", 0x4B), feOpenError);
  // A read-write open falls back only for files that do not exist, so a file the user may not
  // write is refused and left whole.
  EXPECT_EQ(Open(1, "ro", 0x2C), feOpenError);  // read-write falls back only for missing files
  EXPECT_EQ(ReadAll(dir / "ro"), "keep");
  fs::permissions(dir / "ro", fs::perms::none);
  // A file that cannot even be read is reported as not found for input.
  EXPECT_EQ(Open(1, "ro", 0x34), feFileNotFound);
  // Without write permission on the directory, entries can be neither removed nor added.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(FileErrorOf([&] { files->Kill(Name("ro")); }), feAccessDenied);
  EXPECT_EQ(FileErrorOf([&] { files->MkDir(Name("new")); }), feAccessDenied);
  // Gives back full permissions so that TearDown can remove the directory.
  fs::permissions(dir, fs::perms::owner_all);
}

}  // namespace
}  // namespace kx::test
