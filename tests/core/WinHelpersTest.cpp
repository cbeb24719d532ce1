/*
 * Tests small helpers around Windows types and calls: joining and splitting 64-bit values,
 * converting them to and from text, reading system names, and thin wrappers for file and system
 * functions. Number formatting and the user and computer names are checked against Python, while
 * the other cases use fixed expectations. The wrapper test runs as one sequence on a single
 * temporary file, so each step relies on the state the previous one left.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/StringBuffer.h"
#include "core/WinHelpers.h"
#include "core/WindowsVersion.h"
#include "platform/WinFile.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

TEST(Int64Halves, JoinSplitAndClamp) {
  // The low half comes first, as it does in splitInt64().
  EXPECT_EQ(makeInt64(0x89ABCDEFu, 0x01234567u), 0x0123456789ABCDEFull);
  uint32_t lo = 0, hi = 0;
  splitInt64(0xFEDCBA9876543210ull, &lo, &hi);
  EXPECT_EQ(lo, 0x76543210u);
  EXPECT_EQ(hi, 0xFEDCBA98u);
  EXPECT_FALSE(isAbove32Bits(0xFFFFFFFFull));
  EXPECT_TRUE(isAbove32Bits(0x100000000ull));
  EXPECT_EQ(clampToU32(0x100000000ull), 0xFFFFFFFFu);
  EXPECT_EQ(clampToU32(0xFFFFFFFEull), 0xFFFFFFFEu);
}

TEST(Int64Text, FixedCases) {
  // Only radix 10 shows a sign: -1 in radix 16 prints the 64-bit pattern, sixteen f digits. A
  // radix outside 2 to 36 gives an empty text.
  struct Case {
    int64_t value;
    uint32_t radix;
    const char* text;
  } cases[] = {
      {-42, 10, "-42"},   {0, 10, "0"},   {255, 16, "ff"}, {INT64_MIN, 10, "-9223372036854775808"},
      {INT64_MAX, 10, "9223372036854775807"}, {5, 2, "101"}, {35, 36, "z"}, {-1, 16, "ffffffffffffffff"},
      {7, 1, ""},         {7, 37, ""},
  };
  for (const Case& c : cases) {
    char out[68];
    EXPECT_EQ(int64ToText(c.value, out, c.radix), out);
    EXPECT_STREQ(out, c.text) << c.value << " radix " << c.radix;
  }
  StringBuffer sb("n=");
  appendInt64Decimal(INT64_MIN, sb);
  EXPECT_STREQ(sb.getString(), "n=-9223372036854775808");
}

// Random values in random radices against Python's integer formatting.
TEST(Int64Text, RandomValuesMatchPython) {
  std::mt19937_64 rng(7);
  std::string input;
  std::vector<std::string> got;
  for (int i = 0; i < 400; ++i) {
    // About a third of the rounds use radix 10; the others draw from 2 to 36.
    const uint32_t radix = i % 3 == 0 ? 10 : 2 + static_cast<uint32_t>(rng() % 35);
    // The random shift varies the magnitude; without it nearly all values would have close to the
    // full number of digits.
    const uint64_t bits = rng() >> (rng() % 64);
    // Other radices are used with non-negative values only.
    const int64_t v = radix == 10 ? static_cast<int64_t>(bits) : static_cast<int64_t>(bits >> 1);
    char out[68];
    got.push_back(int64ToText(v, out, radix));
    input += std::to_string(v) + " " + std::to_string(radix) + "\n";
  }
  const std::string script = R"PY(
import sys
digits = '0123456789abcdefghijklmnopqrstuvwxyz'
def fmt(v, r):
    if v == 0: return '0'
    s, m = '', abs(v)
    while m: s, m = digits[m % r] + s, m // r
    return ('-' if v < 0 else '') + s
for line in sys.stdin:
    v, r = map(int, line.split())
    print(fmt(v, r))
)PY";
  zvtest::ProcessResult r = zvtest::runPython(script, input);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  for (const std::string& g : got) {
    std::string want;
    // If Python printed too few lines, want stays empty and the comparison fails.
    std::getline(lines, want);
    EXPECT_EQ(g, want);
  }
}

TEST(Int64Text, TextToInt64ReadsLikeAtoi64) {
  // The sign must touch the digits, so "- 5" reads as 0. 4294967296 is 2^32 and would become 0 if
  // only 32 bits were kept.
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"  -123abc", -123},
      {"+7", 7},
      {"\t\r\n 42 17", 42},
      {"", 0},
      {"abc", 0},
      {"- 5", 0},
      {"4294967296", 4294967296LL},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"99999999999999999999", INT64_MAX},  // saturates instead of overflowing
      {"-99999999999999999999", INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(textToInt64(c.text), c.value) << c.text;
  EXPECT_EQ(textToInt64(nullptr), 0);
}

TEST(SystemNames, UserAndComputerNameMatchPython) {
  // The expected computer name is the host name up to its first dot, in upper case and cut to 15
  // characters.
  zvtest::ProcessResult r = zvtest::runPython(
      "import os, pwd, socket\n"
      "print(pwd.getpwuid(os.geteuid()).pw_name)\n"
      "print(socket.gethostname().split('.')[0].upper()[:15])\n");
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  std::string user, host;
  std::getline(lines, user);
  std::getline(lines, host);

  // The bracket shows that the name is appended, not assigned.
  StringBuffer u("[");
  getUserName(u);
  EXPECT_EQ(std::string(u.getString()), "[" + user);
  StringBuffer c;
  getComputerName(c);
  EXPECT_EQ(std::string(c.getString()), host);
}

TEST(SystemNames, CryptProviderIsAcquiredAndReleased) {
  HCRYPTPROV p = acquireCryptProvider();
  ASSERT_NE(p, 0u);
  // Drawing random bytes proves that the handle is usable, not just nonzero.
  uint8_t bytes[16] = {};
  EXPECT_TRUE(CryptGenRandom(p, sizeof bytes, bytes));
  EXPECT_TRUE(CryptReleaseContext(p, 0));
}

TEST(SystemNames, VersionIsNotAnOldSystem) {
  WindowsVersion v;
  EXPECT_FALSE(v.isMajorVersion4());
}

TEST(ThinWrappers, FileCallsPassThrough) {
  zvtest::TempDir dir;
  const std::string name = dir.file("w.txt");
  HANDLE h = ansiCreateFile(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // CREATE_NEW refuses an existing file. The error code has to be read before another call can
  // replace it.
  EXPECT_EQ(ansiCreateFile(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

  EXPECT_TRUE(ansiSetFileAttributes(name.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(ansiGetFileAttributes(name.c_str()) & FILE_ATTRIBUTE_READONLY);
  // A read-only file cannot be deleted, so the attribute is reset before the second try.
  EXPECT_FALSE(ansiDeleteFile(name.c_str()));
  EXPECT_TRUE(ansiSetFileAttributes(name.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(ansiDeleteFile(name.c_str()));
  EXPECT_EQ(ansiGetFileAttributes(name.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(ansiGetFileAttributes(dir.path().c_str()) & FILE_ATTRIBUTE_DIRECTORY);

  char temp[2048];
  // The returned length leaves out the terminator, so n - 1 is the last character, the closing
  // backslash.
  const DWORD n = ansiGetTempPath(sizeof temp, temp);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(temp[n - 1], '\\');

  char text[256];
  ASSERT_GT(ansiFormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0, text,
                              sizeof text, nullptr),
            0u);
  // The raw system text ends in CR LF, which the wrapper passes on untrimmed.
  EXPECT_STREQ(text, "The system cannot find the file specified.\r\n");

  HCRYPTPROV p = 0;
  // CRYPT_VERIFYCONTEXT works without a stored key container, so the container name can be null.
  EXPECT_TRUE(ansiCryptAcquireContext(&p, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  CryptReleaseContext(p, 0);
}
