/*
 * Tests KXRegistry, a store of keys and typed values under the directory named by KX_REGISTRY_DIR.
 * Each key is a nested directory holding a .values file and a .lock file, and key and value names
 * match in any case. Failures throw KXRegistryException, which carries an errno value or -1, a
 * line number and the file tag "KREG". DecimalValue and the port setting built on the store are
 * tested too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/KXRegistry.h"
#include "startup/ComPortSetting.h"
#include "support/ScopedEnvironment.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// Points the store at a fresh temporary directory for each test; KXPORT is not set while it
// runs, whatever the user has.
class RegistryTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place. The store variable then points at that directory until
  // TearDown.
  void SetUp() override {
    char pattern[] = "/tmp/kxreg-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    storeDir_.emplace("KX_REGISTRY_DIR", dir_.c_str());
  }
  void TearDown() override {
    // The environment is restored before the directory is removed.
    storeDir_.reset();
    fs::remove_all(dir_);
  }

  // Returns the code and line of a KXRegistryException, or (0, 0) when nothing is thrown, so a
  // missing failure shows up as a mismatched pair. Other exception types propagate.
  template <typename F>
  static std::pair<int, int> Failure(F&& f) {
    try {
      f();
    } catch (const KXRegistryException& e) {
      EXPECT_STREQ(e.file(), "KREG");
      return {e.code(), e.line()};
    }
    return {0, 0};
  }

  fs::path dir_;
  // Declared before storeDir_, so it is destroyed after it, and KXPORT stays unset through the
  // whole test.
  test::ScopedEnvironment port_{"KXPORT", nullptr};
  std::optional<test::ScopedEnvironment> storeDir_;
};

constexpr char kKey[] = "Software\\Korvex\\QuillcardV8";

TEST_F(RegistryTest, OpenFailures) {
  // Opens that cannot create the key fail, and so does a path that climbs with "..". No
  // directories are left behind by any of them.
  EXPECT_EQ(Failure([] { KXRegistry(1, kKey, true, false); }), std::make_pair(-1, 44));
  EXPECT_EQ(Failure([] { KXRegistry(2, kKey, false, true); }), std::make_pair(-1, 81));
  EXPECT_EQ(Failure([] { KXRegistry(1, "Software\\..\\..\\escape", true, true); }),
            std::make_pair(-1, 44));
  EXPECT_FALSE(fs::exists(dir_ / "HKCU" / "Software"));
}

// KeyExists answers as a read-only open would, without creating anything: missing store,
// missing key, bad root, names that are not keys, then the key once made (in any case).
TEST_F(RegistryTest, KeyExistsMatchesWhetherTheKeyOpens) {
  EXPECT_FALSE(KXRegistry::KeyExists(1, kKey));
  EXPECT_FALSE(KXRegistry::KeyExists(2, kKey));
  EXPECT_FALSE(KXRegistry::KeyExists(1, "Software\\..\\..\\escape"));
  EXPECT_FALSE(fs::exists(dir_ / "HKCU"));
  // Making the parent key does not make the child exist, and the lookup ignores case.
  KXRegistry(1, "Software\\Korvex", true, true);
  EXPECT_FALSE(KXRegistry::KeyExists(1, kKey));
  EXPECT_TRUE(KXRegistry::KeyExists(1, "software\\KORVEX"));
  KXRegistry(1, kKey, true, true);
  EXPECT_TRUE(KXRegistry::KeyExists(1, kKey));
  EXPECT_FALSE(KXRegistry::KeyExists(0, kKey));
  EXPECT_NO_THROW(KXRegistry(1, kKey, false, false));
}

TEST_F(RegistryTest, ValuesRoundTripWithTypesAndCaseInsensitiveNames) {
  {
    KXRegistry key(KXRegistry::kCurrentUser, kKey, true, true);
    key.SetDword("KXPORT", 260);
    // Tab, newline, backslash and non-ASCII bytes must survive the .values text format.
    key.SetString("Reader", "ACME\tReader 0\n\\x\xc3\xa9");
    // Setting the value under another case overwrites the same value.
    key.SetDword("kxport", 0xFFFFFFFF);  // same value, other case
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "HKCU" / "Software" / "Korvex" / "QuillcardV8"));
  KXRegistry key(KXRegistry::kCurrentUser, "software\\KORVEX\\quillcardv8", false, false);
  EXPECT_EQ(key.ReadDword("KxPort"), 0xFFFFFFFFu);
  EXPECT_EQ(key.ReadString("READER"), "ACME\tReader 0\n\\x\xc3\xa9");
  // Other root, same path: a separate key.
  EXPECT_EQ(Failure([] { KXRegistry(KXRegistry::kLocalMachine, kKey, false, false); }),
            std::make_pair(-1, 44));
}

TEST_F(RegistryTest, ReadAndWriteFailures) {
  KXRegistry writer(1, kKey, true, true);
  writer.SetString("text", "abc");
  writer.SetDword("number", 7);
  KXRegistry reader(1, kKey, false, false);
  char buffer[8];
  // A wrong-type read fails with -1 and a missing value with ENOENT. A read-only handle cannot set
  // or delete (EACCES), and each operation reports its own line.
  EXPECT_EQ(Failure([&] { reader.ReadDword("text"); }), std::make_pair(-1, 121));
  EXPECT_EQ(Failure([&] { reader.ReadDword("missing"); }), std::make_pair(ENOENT, 127));
  EXPECT_EQ(Failure([&] { reader.ReadString("number", buffer, sizeof buffer); }),
            std::make_pair(-1, 151));
  EXPECT_EQ(Failure([&] { reader.ReadString("missing", buffer, sizeof buffer); }),
            std::make_pair(ENOENT, 163));
  EXPECT_EQ(Failure([&] { reader.SetDword("x", 1); }), std::make_pair(EACCES, 257));
  EXPECT_EQ(Failure([&] { reader.SetString("x", "y"); }), std::make_pair(EACCES, 301));
  EXPECT_EQ(Failure([&] { reader.DeleteValue("text"); }), std::make_pair(EACCES, 317));
  EXPECT_EQ(Failure([&] { writer.DeleteValue("missing"); }), std::make_pair(ENOENT, 317));
  // Deleting matches names in any case and leaves the other values in place.
  writer.DeleteValue("TEXT");
  EXPECT_EQ(Failure([&] { reader.ReadString("text"); }), std::make_pair(ENOENT, 163));
  EXPECT_EQ(reader.ReadDword("number"), 7u);
}

// The string read always leaves a terminated string inside the caller's buffer.
TEST_F(RegistryTest, StringReadTerminatesInsideTheBuffer) {
  KXRegistry key(1, kKey, true, true);
  key.SetString("s", "abcd");
  char buffer[6] = {'x', 'x', 'x', 'x', 'x', '#'};
  // A size of 5 fits "abcd" and its terminator, and nothing past that size is written. Sizes 4 and
  // 0 fail with ERANGE, the first leaving an empty string.
  EXPECT_STREQ(key.ReadString("s", buffer, 5), "abcd");
  EXPECT_EQ(buffer[5], '#');
  EXPECT_EQ(Failure([&] { key.ReadString("s", buffer, 4); }), std::make_pair(ERANGE, 163));
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[4], '\0');  // untouched from the earlier read
  EXPECT_EQ(Failure([&] { key.ReadString("s", buffer, 0); }), std::make_pair(ERANGE, 163));
}

TEST_F(RegistryTest, WritesLeaveNoTemporaryFiles) {
  KXRegistry key(1, kKey, true, true);
  // Every write replaces the value file, so only .values and .lock may be present.
  for (int i = 0; i < 3; ++i) key.SetDword("n" + std::to_string(i), static_cast<std::uint32_t>(i));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(key.KeyDirectory())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == ".values" || name == ".lock") << name;
    ++files;
  }
  EXPECT_EQ(files, 2);
  EXPECT_EQ(key.ReadDword("N2"), 2u);
}

TEST_F(RegistryTest, DamagedLinesAreSkippedAndKeptByWrites) {
  KXRegistry key(1, kKey, true, true);
  key.SetDword("good", 5);
  // The hand-appended lines are: a negative dword, a dword beyond 32 bits, a bad escape, a line
  // without fields, and a second entry for "good" in another case.
  const std::string damaged =
      "dword\tbad\t-1\ndword\thuge\t99999999999\nstring\tesc\t\\q\nnonsense\n"
      "dword\tGOOD\t7\n";
  std::ofstream(key.KeyDirectory() / ".values", std::ios::app) << damaged << "string\tok\tfine\n";
  // Reads skip the damaged lines, and the earlier "good" entry is the one read.
  EXPECT_EQ(key.ReadDword("good"), 5u);
  EXPECT_EQ(key.ReadString("ok"), "fine");
  for (const char* name : {"bad", "huge"})
    EXPECT_EQ(Failure([&] { key.ReadDword(name); }), std::make_pair(ENOENT, 127)) << name;
  key.SetDword("new", 1);
  key.DeleteValue("ok");
  std::ifstream in(key.KeyDirectory() / ".values");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Later writes keep the damaged text verbatim.
  EXPECT_NE(text.find(damaged), std::string::npos) << text;
  EXPECT_EQ(key.ReadDword("good"), 5u);
  EXPECT_EQ(key.ReadDword("new"), 1u);
}

TEST_F(RegistryTest, KeyNamesThatAreNotKeysFailToOpen) {
  // A key component of 256 characters fails while 255 works. The names .values and .lock, in any
  // case, are refused so that they never clash with a key's own files.
  const std::string tooLong = "Software\\" + std::string(256, 'k');
  for (const std::string& path :
       {std::string("Software\\.values"), std::string("Software\\.Lock"), tooLong})
    EXPECT_EQ(Failure([&] { KXRegistry(1, path, true, true); }), std::make_pair(-1, 44)) << path;
  EXPECT_NO_THROW(KXRegistry(1, "Software\\" + std::string(255, 'k'), true, true));
  EXPECT_FALSE(fs::exists(dir_ / "HKCU" / "Software" / ".values"));
}

TEST(DecimalValueTest, ReadsLikeTheCLibraryWithout32BitOverflow) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  // Parsing works like strtol: leading blanks, an optional sign directly before the digits, and a
  // stop at the first non-digit. No digits give 0, and values beyond the 32-bit range clamp to
  // INT32_MAX or INT32_MIN.
  const Case cases[] = {
      {"3", 3},
      {"  \t+42x", 42},
      {"-1", -1},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"99999999999999999999999", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-99999999999999999999", -2147483647 - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(DecimalValue(c.text), c.value) << c.text;
}

// Environment text wins over the registry dword, and 1 is the default. Only the low byte is kept:
// -1 gives 255, the clamped 2147483647 gives 255, and 260 = 256 + 4 gives 4. A non-numeric string
// gives 0.
TEST_F(RegistryTest, PortFromRegistryThenEnvironment) {
  EXPECT_EQ(ComPortSetting(nullptr, nullptr), 1);  // neither set
  KXRegistry key(KXRegistry::kCurrentUser, kSettingsKey, true, true);
  EXPECT_EQ(ComPortSetting(nullptr, &key), 1);  // key without the value
  key.SetDword("KXPORT", 2);
  EXPECT_EQ(ComPortSetting(nullptr, &key), 2);
  EXPECT_EQ(ComPortSetting("3", &key), 3);  // the environment wins
  EXPECT_EQ(ComPortSetting("junk", &key), 0);
  EXPECT_EQ(ComPortSetting("-1", &key), 255);
  EXPECT_EQ(ComPortSetting("99999999999", &key), 255);
  key.SetDword("KXPORT", 260);
  EXPECT_EQ(ComPortSetting(nullptr, &key), 4);  // low byte
  key.SetString("KXPORT", "7");
  EXPECT_EQ(ComPortSetting(nullptr, &key), 1);  // wrong type is ignored
  key.SetDword("KXPORT", 101);
  // This read goes through the settings key, since the fixture leaves KXPORT unset.
  EXPECT_EQ(ReadComPortSetting(), 101);
}

}  // namespace
}  // namespace kx
