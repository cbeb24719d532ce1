/*
 * Checks how ANSI text passed to appendString is stored and read back. With counting on, the
 * stored form is UTF-8 with encoding tag 2; with counting off, the bytes stay ANSI with tag 1, and
 * getString still returns UTF-8. The expected UTF-8 comes from a Python child process rather than
 * from the library's own conversion.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/ClsStringArray.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

namespace {

// The ANSI text as UTF-8, by Python's codec for the ANSI code page.
std::string ansiToUtf8(const std::string& ansi) {
  // A GetACP value of 1252 gives the codec name cp1252. Python's binary stdin and stdout are used
  // so that its text layer can't change line ends.
  std::string script = "import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('cp" +
                       std::to_string(GetACP()) + "').encode('utf-8'))\n";
  zvtest::ProcessResult r = zvtest::runPython(script, ansi);
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

std::string sbAt(ClsStringArray& a, int i, int* tag) {
  StringBuffer sb;
  EXPECT_TRUE(a.getStringSb(i, sb));
  *tag = sb.getEncodingTag();
  return sb.getString();
}

}  // namespace

TEST(ClsStringArray, AppendStringWithCountingStoresUtf8) {
  const std::string ansi = "caf\xe9 \x80\x9f\nna\xefve";
  ClsStringArray a;
  ASSERT_TRUE(a.appendString(ansi.c_str()));
  int tag = 0;
  std::string stored = sbAt(a, 0, &tag);
  EXPECT_EQ(tag, 2);
  std::string want = ansiToUtf8("caf\xe9 \x80\x9f\r\nna\xefve");
  EXPECT_EQ(stored, want);
  XString x;
  ASSERT_TRUE(a.getString(0, x));
  EXPECT_EQ(std::string(x.getUtf8()), want);

  // Counted on the UTF-8 form: the same ANSI text again is a repeat.
  a.setUnique(true);
  EXPECT_FALSE(a.appendString(ansi.c_str()));
  EXPECT_EQ(a.getCount(), 1);
}

TEST(ClsStringArray, AppendStringWithoutCountingKeepsAnsi) {
  ClsStringArray a;
  a.setCounting(false);
  a.setTrim(true);
  ASSERT_TRUE(a.appendString("  \xc4rger\n\xdf  "));
  int tag = 0;
  EXPECT_EQ(sbAt(a, 0, &tag), "\xc4rger\r\n\xdf");
  EXPECT_EQ(tag, 1);
  XString x;
  ASSERT_TRUE(a.getString(0, x));
  EXPECT_EQ(std::string(x.getUtf8()), ansiToUtf8("\xc4rger\r\n\xdf"));
}

TEST(ClsStringArray, GetStringWithABadIndexLeavesItEmpty) {
  ClsStringArray a;
  a.appendString("one");
  // With one string stored, index 1 is the first past the end.
  for (int i : {-1, 1, 100}) {
    XString x;
    x.setFromUtf8("old");
    EXPECT_FALSE(a.getString(i, x)) << i;
    EXPECT_STREQ(x.getUtf8(), "") << i;
  }
}
