/*
 * Checks how Windows-style names become POSIX paths, how relative and dotted names become full
 * paths, and which error a failed lookup leaves. The first two tests are tables fed straight to
 * the mapping functions. The third puts a directory and a plain file on disk and sends names
 * around them through the file calls, so it sees the mapping from the caller's side.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/PathMap.h"
#include "platform/WinFile.h"
#include "platform/WinKernel.h"
#include "platform/PlatformTestUtil.h"

using zvplat::posixPathFromWindows;

TEST(PathMap, WindowsNamesToPosixPaths) {
  struct Case {
    const char* name;
    // 0 means success. Rows that expect an error also expect an empty result, so a refused name
    // must leave no partial path in out.
    DWORD error;
    const char* posix;
  } cases[] = {
      {"\\tmp\\a.txt", 0, "/tmp/a.txt"},
      {"/tmp/a.txt", 0, "/tmp/a.txt"},
      {"\\tmp/mixed\\x", 0, "/tmp/mixed/x"},
      {"rel\\dir\\f", 0, "rel/dir/f"},
      {"\\\\?\\\\tmp\\long", 0, "/tmp/long"},  // "\\?\" in front of a rooted full path
      {"\\\\?\\rel\\x", 0, "rel/x"},
      {"C:\\data\\a.txt", ERROR_PATH_NOT_FOUND, ""},
      {"c:x", ERROR_PATH_NOT_FOUND, ""},
      {"\\\\?\\C:\\data", ERROR_PATH_NOT_FOUND, ""},
      {"\\\\srv\\share\\x", ERROR_PATH_NOT_FOUND, ""},
      {"\\\\?\\UNC\\srv\\share\\x", ERROR_PATH_NOT_FOUND, ""},
      {"\\\\?\\unc\\srv", ERROR_PATH_NOT_FOUND, ""},
      {"\\\\.\\COM1", ERROR_PATH_NOT_FOUND, ""},
      {"\\\\?\\", ERROR_PATH_NOT_FOUND, ""},
      {"", ERROR_PATH_NOT_FOUND, ""},
      {"caf\xC3\xA9", 0, "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(posixPathFromWindows(c.name, out), c.error) << c.name;
    EXPECT_EQ(out, c.posix) << c.name;
  }
}

TEST(PathMap, FullPathsResolveDotsTextually) {
  std::string cwd;
  // Read at run time because the relative rows build on it. With a current directory of \w\t,
  // rel.txt becomes \w\t\rel.txt and sub\..\..\r becomes \w\r.
  ASSERT_EQ(zvplat::windowsCurrentDirectory(cwd), 0u);
  struct Case {
    std::string name;
    std::string full;
    std::string filePart;  // empty: none
  } cases[] = {
      {"\\a\\b\\..\\c\\.\\d.txt", "\\a\\c\\d.txt", "d.txt"},
      {"\\a\\b\\", "\\a\\b\\", ""},
      {"\\..\\..\\x", "\\x", "x"},
      {"/a//b", "\\a\\b", "b"},
      {"\\", "\\", ""},
      {"C:/data/a.txt", "C:\\data\\a.txt", "a.txt"},
      {"c:\\x\\..\\y", "C:\\y", "y"},
      {"\\\\srv\\share\\d\\..\\f", "\\\\srv\\share\\f", "f"},
      {"\\\\?\\\\a\\..\\b", "\\\\?\\\\a\\..\\b", "b"},
      {"rel.txt", cwd + "\\rel.txt", "rel.txt"},
      {"sub\\..\\..\\r", cwd.substr(0, cwd.rfind('\\')) + "\\r", "r"},
  };
  for (const Case& c : cases) {
    std::string full;
    size_t fileStart;
    ASSERT_EQ(zvplat::windowsFullPath(c.name, full, fileStart), 0u) << c.name;
    EXPECT_EQ(full, c.full) << c.name;
    EXPECT_EQ(fileStart == std::string::npos ? "" : full.substr(fileStart), c.filePart) << c.name;
  }
}

TEST(PathMap, MissingFileAndMissingDirectoryAreTold) {
  zvtest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(CreateDirectoryA(zvplattest::win(dir.file("d")).c_str(), nullptr));
  HANDLE h = CreateFileA(zvplattest::win(dir.file("plain")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  struct Case {
    std::string name;
    DWORD error;
  } cases[] = {
      {zvplattest::win(dir.file("d\\missing.txt")), ERROR_FILE_NOT_FOUND},
      {zvplattest::win(dir.file("nodir\\missing.txt")), ERROR_PATH_NOT_FOUND},
      {zvplattest::win(dir.file("nodir\\deeper\\x")), ERROR_PATH_NOT_FOUND},
      {zvplattest::win(dir.file("plain\\x")), ERROR_PATH_NOT_FOUND},  // a file on the way
      {"C:\\Windows\\win.ini", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // The last error is cleared before each of the three calls, so a code left by the one before
    // cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesA(c.name.c_str()), INVALID_FILE_ATTRIBUTES) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    SetLastError(0);
    EXPECT_EQ(CreateFileA(c.name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    SetLastError(0);
    EXPECT_FALSE(DeleteFileA(c.name.c_str()));
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}
