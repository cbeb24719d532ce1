/*
 * Checks the user name and computer name calls against Python's answers, with ample room and then
 * with a buffer one byte short, and the version call against fixed values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/PlatformTestUtil.h"
#include "platform/WinKernel.h"
#include "platform/WinSystem.h"

TEST(WinSystem, UserNameMatchesThePasswordDatabase) {
  std::string expected = zvplattest::python("import os, pwd\nprint(pwd.getpwuid(os.geteuid()).pw_name)\n");
  char buf[400];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetUserNameA(buf, &size));
  EXPECT_EQ(std::string(buf), expected);
  EXPECT_EQ(size, expected.size() + 1);  // with the NUL

  // Leaves no room for the NUL: a five-letter name passed with size 5 must fail and report 6.
  DWORD small = static_cast<DWORD>(expected.size());
  EXPECT_FALSE(GetUserNameA(buf, &small));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small, expected.size() + 1);
  EXPECT_FALSE(GetUserNameA(buf, nullptr));
}

TEST(WinSystem, ComputerNameIsTheUpperCaseFirstLabel) {
  std::string expected = zvplattest::python("import socket\nprint(socket.gethostname().split('.')[0].upper()[:15])\n");
  char buf[118];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetComputerNameA(buf, &size));
  EXPECT_EQ(std::string(buf), expected);
  EXPECT_EQ(size, expected.size());  // without the NUL

  // The failing call counts the NUL although the successful one does not: a four-letter name gives
  // 4 on success and 5 on failure.
  DWORD small = static_cast<DWORD>(expected.size());
  EXPECT_FALSE(GetComputerNameA(buf, &small));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(small, expected.size() + 1);
}

TEST(WinSystem, VersionIsAFixedNtRelease) {
  OSVERSIONINFOA v;
  // A field the call leaves unwritten then shows up as 0xCC bytes, not as a lucky zero.
  std::memset(&v, 0xCC, sizeof v);
  // 148 is five 4-byte fields plus 128 characters; the 100 tried below is too short.
  v.dwOSVersionInfoSize = 148;
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwMajorVersion, 6u);
  EXPECT_EQ(v.dwMinorVersion, 1u);
  EXPECT_EQ(v.dwBuildNumber, 7601u);
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_STREQ(v.szCSDVersion, "Service Pack 1");
  v.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExA(&v));
  EXPECT_FALSE(GetVersionExA(nullptr));
}
