/*
 * Checks opening registry keys by paths with forward slashes, under a registry redirected to a
 * temporary directory. The fixture creates one key with a marker value, and the tests read that
 * value back to prove which key they reached.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/WinHelpers.h"
#include "core/ZV_Registry.h"
#include "support/Subprocess.h"

namespace {

class RegistryPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be set before the first registry call. Each test has its own directory, so the key
    // below must be reported as newly created.
    setenv("ZORVANE_REGISTRY", dir.file("registry").c_str(), 1);
    HKEY k = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(regCreateKey(HKEY_CURRENT_USER, "Software\\Example", 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    const char value[] = "here";
    // sizeof includes the terminating zero, which belongs to the data of a REG_SZ value.
    ASSERT_EQ(RegSetValueExA(k, "mark", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  void TearDown() override { unsetenv("ZORVANE_REGISTRY"); }

  // Returns an empty string when the value cannot be read, which no test here accepts as a match.
  static std::string mark(HKEY k) {
    char buf[64] = {};
    DWORD size = sizeof buf, type = 0;
    if (RegQueryValueExA(k, "mark", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) return "";
    return buf;
  }

  zvtest::TempDir dir;
  ZV_Registry reg;
};

}  // namespace

TEST_F(RegistryPaths, EmptyComponentsAreSkipped) {
  // Covers a doubled, a trailing and a leading slash, next to the plain path.
  for (const char* path : {"Software//Example/", "Software/Example", "/Software/Example"}) {
    HKEY k = reg.openCurrentUserKey(path, true, nullptr);
    ASSERT_NE(k, nullptr) << path;
    EXPECT_EQ(mark(k), "here") << path;
    reg.closeKey(k);
  }
}

TEST_F(RegistryPaths, FailuresGiveNoKey) {
  EXPECT_EQ(reg.openCurrentUserKey("Software/Missing", true, nullptr), nullptr);
  EXPECT_EQ(reg.openCurrentUserKey("Missing/Example", false, nullptr), nullptr);
  EXPECT_EQ(reg.openCurrentUserKey(nullptr, true, nullptr), nullptr);
  EXPECT_EQ(reg.openCurrentUserKey("", true, nullptr), nullptr);
  EXPECT_EQ(reg.openLocalMachineKey("Software/Example", true, nullptr), nullptr);  // another root
  // Only empty components: the root itself, which closeKey leaves open.
  HKEY root = reg.openCurrentUserKey("//", true, nullptr);
  // No key was opened for this path, so the caller holds the predefined root handle. The direct
  // open below shows that the root still works after closeKey.
  EXPECT_EQ(root, HKEY_CURRENT_USER);
  reg.closeKey(root);
  HKEY k = nullptr;
  EXPECT_EQ(regOpenKey(HKEY_CURRENT_USER, "Software\\Example", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(mark(k), "here");
  RegCloseKey(k);
}

TEST_F(RegistryPaths, WritableOpenAllowsChanges) {
  // The second argument is false here because the test writes. The key is then closed and opened
  // again, so the value is read through a fresh handle.
  HKEY k = reg.openCurrentUserKey("Software/Example", false, nullptr);
  ASSERT_NE(k, nullptr);
  const char value[] = "changed";
  EXPECT_EQ(RegSetValueExA(k, "mark", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value), ERROR_SUCCESS);
  reg.closeKey(k);
  HKEY again = reg.openCurrentUserKey("Software/Example", true, nullptr);
  EXPECT_EQ(mark(again), "changed");
  reg.closeKey(again);
}
