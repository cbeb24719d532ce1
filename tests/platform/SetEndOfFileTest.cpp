/*
 * Checks that the end of a file is moved to the handle's file pointer, in both directions, and
 * that unsuitable handles are refused. One file goes through the whole test, so each expected
 * content builds on the step before.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/WinFile.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

namespace {
// Reads through a stream of its own, so it shows what has reached the file while the handle is
// still open.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
}  // namespace

TEST(SetEndOfFile, CutsAndExtendsAtTheFilePointer) {
  zvtest::TempDir dir;
  const std::string path = dir.file("eof.bin");
  {
    std::ofstream f(path, std::ios::binary);
    f << "0123456789";
  }
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(readAll(path), "0123");
  // The pointer stays; writing goes on from there.
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "ab", 2, &n, nullptr));
  EXPECT_EQ(readAll(path), "0123ab");
  // Position 8 is two past the six bytes present, so extending must add two zero bytes.
  ASSERT_EQ(SetFilePointer(h, 8, nullptr, FILE_BEGIN), 8u);
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(readAll(path), std::string("0123ab\0\0", 8));
  EXPECT_TRUE(CloseHandle(h));

  // Read-only handles and closed handles are refused.
  HANDLE r = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(SetEndOfFile(r));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(r));
  EXPECT_FALSE(SetEndOfFile(r));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The refused calls must not have changed the length.
  EXPECT_EQ(readAll(path).size(), 8u);
}
