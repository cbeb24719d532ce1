/*
 * Exercises a registry that is kept as a text file, called the hive. The fixture points
 * ZORVANE_REGISTRY at a file in a temporary directory, and the tests make changes through the Reg
 * calls, then read the text of the file, or replace the text and query it through the Reg calls.
 * That covers the file format in both directions, the error codes, changes made by others and two
 * processes writing at once. The last test drops the variable to check the default locations.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/PlatformTestUtil.h"
#include "platform/WinKernel.h"
#include "platform/WinRegistry.h"

namespace {

// Gives each test an empty registry of its own. The helpers report failures without stopping the
// test, so a caller that depends on a handle has to check it.
class WinRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    // The directories in this path do not exist yet. Creating the first key has to make them, and
    // a test that writes the hive by hand makes them itself.
    hive = dir.file("conf/zorvane/registry");
    setenv("ZORVANE_REGISTRY", hive.c_str(), 1);
  }
  void TearDown() override { unsetenv("ZORVANE_REGISTRY"); }

  // Reads the file directly, past the registry calls. A missing file gives an empty string.
  std::string hiveText() {
    std::ifstream in(hive);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Writes a neighbouring file and renames it over the hive, so a reader sees either the old text
  // or the new one, never half of it. The temporary stream is closed at the end of its statement,
  // before the rename. The directory has to exist already.
  void writeHiveText(const std::string& text) {
    std::string tmp = hive + ".handmade";
    std::ofstream(tmp) << text;
    ASSERT_EQ(rename(tmp.c_str(), hive.c_str()), 0);
  }
  // Returns null if creation fails. The caller closes the handle.
  HKEY create(HKEY root, const char* path, DWORD* disposition = nullptr) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k,
                              disposition),
              ERROR_SUCCESS)
        << path;
    return k;
  }
  // Returns the text without its last byte, which is taken to be the NUL: "mine" is stored as 5
  // bytes and comes back as 4 characters. An error, another type and an empty value all give "",
  // so pass rc where the difference matters.
  std::string queryString(HKEY k, const char* name, LONG* rc = nullptr) {
    char buf[256];
    DWORD size = sizeof buf, type = 0;
    LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    if (rc != nullptr) *rc = r;
    if (r != ERROR_SUCCESS || type != REG_SZ || size == 0) return "";
    return std::string(buf, size - 1);
  }
  // The size counts the NUL, as queryString expects when it cuts the last byte off.
  void setString(HKEY k, const char* name, const std::string& value) {
    EXPECT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
  }

  zvtest::TempDir dir;
  std::string hive;
};

}  // namespace

TEST_F(WinRegistryTest, ValuesOfEachKindRoundTrip) {
  DWORD disposition = 0;
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Zorvane\\Test", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  setString(k, nullptr, "the default");
  // A quote, a backslash, a byte above ASCII and a control character are the cases the text format
  // has to escape.
  setString(k, "Text", "quote \" back\\slash caf\xE9 \x01 end");
  DWORD n = 42;
  ASSERT_EQ(RegSetValueExA(k, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4), ERROR_SUCCESS);
  const BYTE blob[] = {0, 1, 2, 0xFF, 0};
  ASSERT_EQ(RegSetValueExA(k, "Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
  // Two bytes of type REG_SZ without a NUL. The quoted form in the hive stands for text with a
  // NUL, so this value has to be written as hex(1) to come back unchanged.
  const char unterminated[] = {'a', 'b'};
  ASSERT_EQ(RegSetValueExA(k, "Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(unterminated), 2), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  RegCloseKey(k);

  // Forget the cache by replacing the file with the very same text.
  writeHiveText(hiveText());
  // Path and value names are looked up in another case than they were created in.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\zorvane\\TEST", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(queryString(k, ""), "the default");
  EXPECT_EQ(queryString(k, nullptr), "the default");
  EXPECT_EQ(queryString(k, "text"), "quote \" back\\slash caf\xE9 \x01 end");

  // The size goes in as the room available and comes out as the bytes stored, so it is set anew
  // before the reads that follow.
  DWORD type = 0, value = 0, size = sizeof value;
  ASSERT_EQ(RegQueryValueExA(k, "Count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 42u);
  BYTE got[8];
  size = sizeof got;
  ASSERT_EQ(RegQueryValueExA(k, "Blob", nullptr, &type, got, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  ASSERT_EQ(size, sizeof blob);
  EXPECT_EQ(std::memcmp(got, blob, sizeof blob), 0);
  size = sizeof got;
  ASSERT_EQ(RegQueryValueExA(k, "Raw", nullptr, &type, got, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 2u);  // stored as given, without a NUL
  // Starts away from zero, so that the 0 below has to come from the call.
  size = 99;
  ASSERT_EQ(RegQueryValueExA(k, "Empty", nullptr, &type, got, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);

  // Size queries and short buffers.
  size = 0;
  // Without a data pointer the call reports the size needed, 5 bytes here.
  EXPECT_EQ(RegQueryValueExA(k, "Blob", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof blob);
  size = 2;
  // Two bytes are too few for the blob, and the size is still set to the full 5.
  EXPECT_EQ(RegQueryValueExA(k, "Blob", nullptr, nullptr, got, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof blob);
  // A data buffer without a size is refused, since the call could not know how much fits.
  EXPECT_EQ(RegQueryValueExA(k, "Blob", nullptr, nullptr, got, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Read-only handle.
  EXPECT_EQ(RegSetValueExA(k, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4), ERROR_ACCESS_DENIED);
  RegCloseKey(k);

  const std::string text = hiveText();
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Zorvane\\Test]\n@=sz:\"the default\"\n"), std::string::npos)
      << text;
  // 42 is written as eight hex digits, 0000002a.
  EXPECT_NE(text.find("\"Count\"=dword:0000002a\n"), std::string::npos) << text;
  // The number in brackets is the value type: 3 for REG_BINARY here and 1 for REG_SZ in the "Raw"
  // line.
  EXPECT_NE(text.find("\"Blob\"=hex(3):00,01,02,ff,00\n"), std::string::npos) << text;
  // In the file the quote and the backslash get a backslash in front, while bytes 0xE9 and 0x01
  // become \xe9 and \x01.
  EXPECT_NE(text.find("\"Text\"=sz:\"quote \\\" back\\\\slash caf\\xe9 \\x01 end\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Raw\"=hex(1):61,62\n"), std::string::npos) << text;
}

TEST_F(WinRegistryTest, HandWrittenHiveIsRead) {
  ASSERT_EQ(mkdir(dir.file("conf").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("conf/zorvane").c_str(), 0700), 0);
  // Mixes both line endings, a comment and a blank line, and names a subkey before its parent. A
  // ']' would end the key line, so it is written as %5d and the key is opened below as
  // "Soft]ware".
  writeHiveText(
      "ZORVANE-REGISTRY 1\r\n"
      "; a comment\n"
      "[HKEY_CLASSES_ROOT\\Zorvane.Upload\\CLSID]\n"
      "@=sz:\"{11111111-2222-3333-4444-555555555555}\"\n"
      "[HKEY_LOCAL_MACHINE\\Soft%5dware\\Empty]\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Soft%5dware]\n"
      "\"Path\"=expand_sz:\"%HOME%\\\\x\"\n");
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Zorvane.Upload\\CLSID", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(queryString(k, ""), "{11111111-2222-3333-4444-555555555555}");
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Soft]ware", 0, KEY_READ, &k), ERROR_SUCCESS);
  char buf[32];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "Path", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  // The query returns the variable name as stored and does not expand it.
  EXPECT_STREQ(buf, "%HOME%\\x");
  char name[32];
  DWORD len = sizeof name;
  // A key without values is still a key and has to be listed.
  ASSERT_EQ(RegEnumKeyExA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Empty");
  RegCloseKey(k);

  // A damaged hive is reported and never overwritten.
  writeHiveText("ZORVANE-REGISTRY 1\n[HKEY_NOWHERE\\x]\n");
  // One unknown root makes the whole hive unreadable, even for a path under a valid root.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Soft]ware", 0, KEY_READ, &k), ERROR_BADDB);
  HKEY c = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &c, nullptr),
            ERROR_BADDB);
  // The create call above failed before writing, so the damaged text is still there for someone to
  // repair.
  EXPECT_EQ(hiveText(), "ZORVANE-REGISTRY 1\n[HKEY_NOWHERE\\x]\n");
}

TEST_F(WinRegistryTest, KeysEnumerateInNameOrderAndValuesInCreationOrder) {
  // Keys and values are both added out of alphabetical order, so that sorting and creation order
  // give different results.
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Enum");
  for (const char* sub : {"beta", "Alpha", "gamma"}) RegCloseKey(create(k, sub));
  for (const char* v : {"z", "a", "m"}) setString(k, v, v);
  std::vector<std::string> keys, values;
  char name[64];
  for (DWORD i = 0;; ++i) {
    // The length goes in as the buffer size and comes out as the name length without the NUL, so
    // it has to be reset in each round.
    DWORD len = sizeof name;
    LONG rc = RegEnumKeyExA(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(len, std::strlen(name));
    keys.push_back(name);
  }
  for (DWORD i = 0;; ++i) {
    DWORD len = sizeof name, type = 0;
    BYTE data[8];
    DWORD size = sizeof data;
    LONG rc = RegEnumValueA(k, i, name, &len, nullptr, &type, data, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // One letter and its NUL.
    EXPECT_EQ(size, 2u);
    values.push_back(name);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(values, (std::vector<std::string>{"z", "a", "m"}));
  // "Alpha" needs six characters with its NUL, so three are too few.
  DWORD len = 3;
  EXPECT_EQ(RegEnumKeyExA(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // Here the name fits and the data does not: one byte is offered for a two byte value, and the
  // size needed is reported.
  DWORD vlen = sizeof name, size = 1;
  BYTE small[1];
  EXPECT_EQ(RegEnumValueA(k, 0, name, &vlen, nullptr, nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 2u);
  RegCloseKey(k);
}

TEST_F(WinRegistryTest, DeletingKeysAndValues) {
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Del\\Child");
  setString(k, "v", "1");
  DWORD disposition = 0;
  // Creating a key that exists opens it and says so through the disposition.
  HKEY again = create(HKEY_CURRENT_USER, "Software\\Del\\Child", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(again);

  EXPECT_EQ(RegDeleteValueA(k, "v"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k, "v"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Del"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Del\\child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Del\\Child"), ERROR_FILE_NOT_FOUND);
  // The handle outlived its key.
  EXPECT_EQ(queryString(k, "v", nullptr), "");
  LONG rc;
  // Asks again for the code, because the empty string above could also mean a missing value.
  queryString(k, "v", &rc);
  EXPECT_EQ(rc, ERROR_KEY_DELETED);
  HKEY sub;
  EXPECT_EQ(RegCreateKeyExA(k, "x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
  // The handle of a deleted key must still be closed, and this works once. The second close finds
  // no such handle.
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Del\\Child", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // A failed open sets the handle to null and does not leave the old value in it.
  EXPECT_EQ(k, nullptr);
  // The same call was refused above while the child existed.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Del"), ERROR_SUCCESS);
}

TEST_F(WinRegistryTest, RootsAndPathRules) {
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &k), ERROR_SUCCESS);
  // A null path gives back the root handle itself. Closing a root succeeds and leaves it usable,
  // as the calls below show.
  EXPECT_EQ(k, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // In the path itself this is two backslashes in a row, an empty component. A leading backslash
  // is refused as well.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "a\\\\b", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\a", 0, KEY_READ, &k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(0x999), "a", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "a", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  HKEY created = create(HKEY_CLASSES_ROOT, "CLSID\\{x}\\");  // a trailing '\' is allowed
  ASSERT_NE(created, nullptr);
  RegCloseKey(created);
  // Same names under different roots are different keys.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "CLSID", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // Opening a component at a time, as the key-path opener does.
  HKEY soft = nullptr, leaf = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &soft), ERROR_SUCCESS);
  // The key was created as "{x}" and is found as "{X}". The handle stays valid after its parent is
  // closed.
  ASSERT_EQ(RegOpenKeyExA(soft, "{X}", 0, KEY_READ, &leaf), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(soft), ERROR_SUCCESS);
  // The key exists, but its default value was never set.
  EXPECT_EQ(RegQueryValueExA(leaf, "", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  RegCloseKey(leaf);
  // A read-only handle cannot create below itself.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &soft), ERROR_SUCCESS);
  // The rights of the parent handle decide, whatever access is asked for the new key.
  EXPECT_EQ(RegCreateKeyExA(soft, "new", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &leaf, nullptr),
            ERROR_ACCESS_DENIED);
  RegCloseKey(soft);
}

TEST_F(WinRegistryTest, ChangesOfAnotherWriterAreSeen) {
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Shared");
  setString(k, "v", "mine");
  std::string text = hiveText();
  // The quotes are part of the match, so six characters are replaced.
  size_t at = text.find("\"mine\"");
  ASSERT_NE(at, std::string::npos);
  writeHiveText(text.replace(at, 6, "\"theirs\""));
  // The handle was opened before the file changed and still has to return the new text, so cached
  // contents must be checked against the file.
  EXPECT_EQ(queryString(k, "v"), "theirs");
  RegCloseKey(k);
}

// Both children write 60 values into the same key and create a subkey each. Every change rewrites
// shared data, so without locking and a fresh read before each write, one child would wipe out
// values of the other.
TEST_F(WinRegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  const int kChildren = 2, kWrites = 60;
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Race");
  RegCloseKey(k);
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    // Both children are started before either is waited for, so that their writes can overlap.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child counts its failures and hands them over through the exit status, as its test
      // assertions would not reach the parent.
      int bad = 0;
      HKEY mine = nullptr;
      std::string sub = "Software\\Race\\child" + std::to_string(c);
      if (RegCreateKeyExA(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &mine, nullptr) !=
          ERROR_SUCCESS)
        ++bad;
      HKEY race = nullptr;
      if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Race", 0, KEY_ALL_ACCESS, &race) != ERROR_SUCCESS) ++bad;
      for (int i = 0; i < kWrites; ++i) {
        // The value names its writer and its round: child 1 stores 1005 in round 5. With 60 rounds
        // the two ranges cannot meet.
        DWORD v = static_cast<DWORD>(c * 1000 + i);
        std::string name = "c" + std::to_string(c) + "_" + std::to_string(i);
        if (RegSetValueExA(race, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != ERROR_SUCCESS)
          ++bad;
      }
      // _exit leaves without running destructors or exit handlers, so the child does not clean up
      // the temporary directory that the parent still uses.
      _exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // The hive is read after both children have ended, when all 120 values have to be there.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Race", 0, KEY_READ, &k), ERROR_SUCCESS);
  for (int c = 0; c < kChildren; ++c) {
    HKEY sub;
    EXPECT_EQ(RegOpenKeyExA(k, ("child" + std::to_string(c)).c_str(), 0, KEY_READ, &sub), ERROR_SUCCESS);
    RegCloseKey(sub);
    for (int i = 0; i < kWrites; ++i) {
      DWORD v = 0, size = 4;
      std::string name = "c" + std::to_string(c) + "_" + std::to_string(i);
      ASSERT_EQ(RegQueryValueExA(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
                ERROR_SUCCESS)
          << name;
      EXPECT_EQ(v, static_cast<DWORD>(c * 1000 + i));
    }
  }
  RegCloseKey(k);
  // No temporary file is left beside the hive.
  EXPECT_EQ(zvplattest::python("import os\nprint(sorted(os.listdir('" + dir.file("conf/zorvane") + "')))\n"),
            "['registry', 'registry.lock']");
}

TEST_F(WinRegistryTest, DefaultLocationFollowsXdg) {
  // The fixture has set this variable, and it would otherwise decide the location.
  unsetenv("ZORVANE_REGISTRY");
  std::string oldXdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", dir.file("xdg").c_str(), 1);
  HKEY k = create(HKEY_CURRENT_USER, "Software\\Where");
  RegCloseKey(k);
  // Creating a key writes the hive at once, so the existence of the file shows which location was
  // chosen.
  EXPECT_EQ(access(dir.file("xdg/zorvane/registry").c_str(), F_OK), 0);
  // Without XDG_CONFIG_HOME the path is built from HOME with .config below it.
  unsetenv("XDG_CONFIG_HOME");
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", dir.file("home").c_str(), 1);
  k = create(HKEY_CURRENT_USER, "Software\\Where");
  RegCloseKey(k);
  EXPECT_EQ(access(dir.file("home/.config/zorvane/registry").c_str(), F_OK), 0);
  // The environment is shared by the whole process, so the saved values go back for later tests.
  setenv("HOME", oldHome.c_str(), 1);
  if (!oldXdg.empty()) setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
}
