/*
 * Checks the shared test support: binary data through a Python child process, and removal of
 * temporary directories.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/Subprocess.h"

TEST(TestSupport, PythonOracleRoundTripsBinaryStdin) {
  std::string input;
  for (int i = 0; i < 256; ++i) input.push_back(static_cast<char>(i));
  input += std::string(200000, 'x');  // more than a pipe buffer, both ways
  // The script reverses the 200256 bytes, so it must read everything before writing, and a plain
  // echo would fail.
  auto r = zvtest::runPython("import sys; d=sys.stdin.buffer.read(); sys.stdout.buffer.write(d[::-1])", input);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(input.rbegin(), input.rend()));
}

TEST(TestSupport, TempDirIsRemoved) {
  std::string p;
  {
    zvtest::TempDir d;
    p = d.path();
    ASSERT_FALSE(p.empty());
    EXPECT_TRUE(std::filesystem::is_directory(p));
  }
  EXPECT_FALSE(std::filesystem::exists(p));
}
