/*
 * Checks how charset names and code pages convert into each other, first through the free lookup
 * functions and then through the Charset object that stores a page together with its canonical
 * name. "ansi" and "oem" resolve through two environment variables, which are the state shared
 * between tests, so the fixture clears them around each one. The tables pair an input with the
 * expected page and name, where 0 and an empty string mean unknown.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/StringBuffer.h"
#include "core/encoding/Charset.h"

namespace {

// The system code pages come from the environment on every call.
class CharsetTest : public ::testing::Test {
 protected:
  // With both variables unset the built-in defaults apply, 1252 for "ansi" and 437 for "oem",
  // which several tables below expect.
  void SetUp() override {
    unsetenv("ZORVANE_ACP");
    unsetenv("ZORVANE_OEMCP");
  }
  // The environment belongs to the whole process, so a value set by one test would otherwise
  // outlive it.
  void TearDown() override { SetUp(); }
};

// Bounds the slack left in the name buffer: a name of size 5 may have a capacity of at most 9, an
// empty one at most 4.
void expectShrunk(const Charset& cs) {
  EXPECT_LE(cs.name.getCapacity(), cs.name.getSize() + 4) << cs.name.getString();
}

}  // namespace

TEST_F(CharsetTest, NameToCodePage) {
  struct Case {
    const char* name;
    int cp;
  } cases[] = {
      {"  UTF_8\r\n", 65001},
      {"Shift_JIS", 932},
      {"KS_C_5601-1987", 949},
      {"x-ms-cp932", 932},
      {"latin1", 28591},
      {"ISO_8859-1:1987", 28591},
      {"\tIso-8859-8 Visual ", 28598},  // the inner blank is part of the name
      {"EUC_JP", 51932},
      {"l1", 0},  // shorter than three characters
      {"us", 0},
      {"", 0},
      {"  \r\n", 0},
      {"utf -8", 0},
      {"UTF-8\xC9", 0},
      {"oem", 0},  // the table holds no "oem"
      {"ansi", 1252},
      {" ANSI\n", 1252},
      {"ansix", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(charsetNameToCodePage(c.name), c.cp) << c.name;
    // Both functions must agree: a name counts as known exactly when its page is not 0.
    EXPECT_EQ(isKnownCharsetName(c.name), c.cp != 0) << c.name;
  }
  EXPECT_EQ(charsetNameToCodePage(nullptr), 0);
  EXPECT_FALSE(isKnownCharsetName(nullptr));
  EXPECT_EQ(charsetNameToCodePage(std::string(200, 'a').c_str()), 0);
}

TEST_F(CharsetTest, AnsiAndOemAreAskedOnEveryLookup) {
  setenv("ZORVANE_ACP", "1251", 1);
  EXPECT_EQ(charsetNameToCodePage("ANSI"), 1251);
  setenv("ZORVANE_ACP", "932", 1);
  EXPECT_EQ(charsetNameToCodePage("ansi"), 932);

  Charset cs;
  cs.setByName("Ansi");
  EXPECT_EQ(cs.getCodePage(), 932);
  EXPECT_STREQ(cs.name.getString(), "shift_jis");
  cs.setByName(" ansi ");  // through the name lookup, same result
  EXPECT_EQ(cs.getCodePage(), 932);
  EXPECT_STREQ(cs.name.getString(), "shift_jis");

  setenv("ZORVANE_OEMCP", "866", 1);
  cs.setByName("OEM");
  EXPECT_EQ(cs.getCodePage(), 866);
  EXPECT_STREQ(cs.name.getString(), "cp866");
  // The same object goes from 866 to the default 437, so a remembered OEM page would show up here.
  unsetenv("ZORVANE_OEMCP");
  cs.setByName("oem");
  EXPECT_EQ(cs.getCodePage(), 437);
  EXPECT_STREQ(cs.name.getString(), "ibm437");

  // A system page without a canonical name leaves the charset empty.
  setenv("ZORVANE_ACP", "709", 1);
  // The object still holds 437 and "ibm437", so the empty result proves that the old values are
  // dropped.
  cs.setByName("ansi");
  EXPECT_EQ(cs.getCodePage(), 0);
  EXPECT_STREQ(cs.name.getString(), "");
}

TEST_F(CharsetTest, CodePageToName) {
  StringBuffer out("stale");
  EXPECT_TRUE(codePageToCharsetName(949, out));
  EXPECT_STREQ(out.getString(), "ks_c_5601-1987");
  EXPECT_FALSE(codePageToCharsetName(709, out));
  EXPECT_STREQ(out.getString(), "");
  // The failed call above emptied the buffer, so it is refilled to show that page 0 clears it as
  // well.
  out.setString("stale");
  EXPECT_FALSE(codePageToCharsetName(0, out));
  EXPECT_EQ(out.getSize(), 0);
}

TEST_F(CharsetTest, SetByName) {
  struct Case {
    const char* name;
    int cp;
    const char* canonical;
  } cases[] = {
      {"utf8", 65001, "utf-8"},
      {"gb18030", 936, "gb2312"},
      {"x-cp21027", 21027, ""},  // known by name only
      {"x-user-defined", 0, ""},
      {"X-User-Defined", 50000, ""},  // the exact-match rule is case-sensitive
      {"default", 0, ""},
      {"Default", 0, ""},  // not "default": an unknown name
      {" oem", 0, ""},     // "oem" is recognised only without blanks
      {"OEM", 437, "ibm437"},
      {"Shift_JIS", 932, "shift_jis"},
      {"iso-2022-jp-2", 50222, "iso-2022-jp"},
      {"no-such-charset", 0, ""},
  };
  for (const Case& c : cases) {
    Charset cs;
    cs.setByCodePage(1252);  // something to overwrite
    cs.setByName(c.name);
    EXPECT_EQ(cs.getCodePage(), c.cp) << c.name;
    // The stored name follows from the page, not from the input: "gb18030" resolves to 936 and
    // reads back as "gb2312".
    EXPECT_STREQ(cs.name.getString(), c.canonical) << c.name;
    expectShrunk(cs);
  }

  Charset cs;
  cs.setByName("koi8-r");
  cs.setByName(nullptr);  // changes nothing
  EXPECT_EQ(cs.getCodePage(), 20866);
  EXPECT_STREQ(cs.name.getString(), "koi8-r");
}

TEST_F(CharsetTest, SetByCodePage) {
  struct Case {
    int cp;
    const char* canonical;
  } cases[] = {
      {20932, "euc-jp"}, {50221, "csiso2022jp"}, {65001, "utf-8"}, {709, ""}, {1, ""}, {0, ""}, {-932, ""},
  };
  for (const Case& c : cases) {
    Charset cs;
    // Starts from a valid charset, so that a rejected page such as 709 has something to clear.
    cs.setByName("utf-16");
    cs.setByCodePage(c.cp);
    // A page without a canonical name is not kept, so 709 gives 0, whereas setByName keeps 21027
    // with an empty name.
    EXPECT_EQ(cs.getCodePage(), c.canonical[0] != '\0' ? c.cp : 0) << c.cp;
    EXPECT_STREQ(cs.name.getString(), c.canonical) << c.cp;
    expectShrunk(cs);
  }
}

TEST_F(CharsetTest, EmptyCopyAndClear) {
  Charset a;
  EXPECT_EQ(a.getCodePage(), 0);
  EXPECT_STREQ(a.name.getString(), "");
  expectShrunk(a);

  a.setByName("windows-1251");
  Charset b;
  b.copy(a);
  EXPECT_EQ(b.getCodePage(), 1251);
  EXPECT_STREQ(b.name.getString(), "windows-1251");
  Charset c(a);
  EXPECT_STREQ(c.name.getString(), "windows-1251");
  Charset d;
  d = a;
  EXPECT_EQ(d.getCodePage(), 1251);

  // Cleared only after the copies are made: a name buffer shared with b would lose its text here.
  a.clear();
  EXPECT_EQ(a.getCodePage(), 0);
  EXPECT_STREQ(a.name.getString(), "");
  EXPECT_STREQ(b.name.getString(), "windows-1251");  // copies are independent
}
