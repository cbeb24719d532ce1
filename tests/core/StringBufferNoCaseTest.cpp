#include <gtest/gtest.h>

#include "core/StringBuffer.h"

TEST(StringBufferNoCase, ContainsIgnoringAsciiCase) {
  StringBuffer sb("multipart/Form-Data; boundary=x");
  struct Case {
    const char* needle;
    bool found;
  } cases[] = {
      {"FORM-DATA", true}, {"boundary=X", true}, {"multipart/form-data; boundary=x", true},
      {"form-data;;", false}, {"", false}, {nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sb.containsNoCase(c.needle), c.found) << (c.needle ? c.needle : "(null)");

  // Only ASCII letters fold: E9 and C9 (e acute in either case in Latin-1) stay apart.
  StringBuffer latin("caf\xE9");
  EXPECT_TRUE(latin.containsNoCase("CAF\xE9"));
  EXPECT_FALSE(latin.containsNoCase("CAF\xC9"));

  StringBuffer empty;
  EXPECT_FALSE(empty.containsNoCase("a"));
}
