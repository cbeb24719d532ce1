/*
 * Checks three ways to cut up a StringBuffer: at a character, at a separator string, and into a
 * name and a value. The two splits put StringBuffer objects into an ExtPtrArray, which take()
 * turns into plain strings and empties, so results compare by value. The tables fix how the splits
 * differ on empty pieces: cutting at a character keeps them, cutting at a string drops them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ExtPtrArray.h"
#include "core/StringBuffer.h"
#include "platform/TestSeams.h"

namespace {

// Copies each text out before removeAllObjects() runs, so the returned strings do not depend on
// what becomes of the parts.
std::vector<std::string> take(ExtPtrArray& parts) {
  std::vector<std::string> v;
  for (int i = 0; i < parts.getSize(); ++i)
    v.emplace_back(static_cast<StringBuffer*>(parts.elementAt(i))->getString());
  parts.removeAllObjects();
  return v;
}

using Parts = std::vector<std::string>;

}  // namespace

TEST(StringBufferSplit, AtACharacter) {
  struct Case {
    const char* text;
    char delim;
    bool quotes, escapes;
    Parts expected;
  } cases[] = {
      {"a,\"b,c\",d", ',', true, false, {"a", "\"b,c\"", "d"}},
      {"a,\"b,c\",d", ',', false, false, {"a", "\"b", "c\"", "d"}},
      {"a,,b,", ',', false, false, {"a", "", "b", ""}},
      {",", ',', false, false, {"", ""}},
      {"", ',', true, true, {}},
      {"x\\,y,z", ',', false, true, {"x\\,y", "z"}},
      {"x\\,y,z", ',', false, false, {"x\\", "y", "z"}},
      // An escaped quote does not open a quoted run; a backslash escapes a backslash.
      {"a\\\",b", ',', true, true, {"a\\\"", "b"}},
      {"a\\\\,b", ',', false, true, {"a\\\\", "b"}},
      // An unterminated quote runs to the end.
      {"a,\"b,c", ',', true, false, {"a", "\"b,c"}},
      {"k=v;k2=v2", ';', false, false, {"k=v", "k2=v2"}},
  };
  for (const Case& c : cases) {
    StringBuffer sb(c.text);
    ExtPtrArray out;
    sb.split(out, c.delim, c.quotes, c.escapes);
    EXPECT_EQ(take(out), c.expected) << c.text;
    // Splitting must leave the source text as it was.
    EXPECT_STREQ(sb.getString(), c.text);
  }
}

TEST(StringBufferSplit, AppendsToWhatTheArrayHolds) {
  ExtPtrArray out;
  StringBuffer("1,2").split(out, ',', false, false);
  StringBuffer("3").split(out, ',', false, false);
  EXPECT_EQ(take(out), (Parts{"1", "2", "3"}));
}

TEST(StringBufferSplit, AllocationFailureKeepsThePartsSoFar) {
  StringBuffer sb("aa,bb,cc,dd");
  ExtPtrArray out;
  ASSERT_TRUE(out.appendPtr(nullptr));  // the slot array exists before the seam starts
  out.removeAt(0);
  // Room for the first part's block only.
  zvseam::failAllocationsAfter(1);
  // "aa" uses up the one allowed allocation; the split then ends at "bb" and adds no empty part in
  // its place.
  sb.split(out, ',', false, false);
  zvseam::failAllocationsAfter(-1);
  EXPECT_EQ(take(out), (Parts{"aa"}));
}

TEST(StringBufferSplit, AtAString) {
  // maxParts 0 sets no limit; a positive one drops the rest, so "one two three" with 2 loses
  // "three". Matches are taken leftmost first, which leaves ";b" from "a;;;b".
  struct Case {
    const char* text;
    const char* sep;
    int maxParts;
    Parts expected;
  } cases[] = {
      {";;a;;b;;", ";;", 0, {"a", "b"}},
      {";;a;;b;;", ";;", 1, {"a"}},
      {"a;;;b", ";;", 0, {"a", ";b"}},
      {"--x--y", "--", 5, {"x", "y"}},
      {"no separator", "::", 0, {"no separator"}},
      {"::::", "::", 0, {}},
      {"", "::", 0, {}},
      {"one two three", " ", 2, {"one", "two"}},
      {"abc", "", 0, {"abc"}},
  };
  for (const Case& c : cases) {
    StringBuffer sb(c.text), sep(c.sep);
    ExtPtrArray out;
    sb.splitAtString(sep, out, c.maxParts);
    EXPECT_EQ(take(out), c.expected) << c.text << " / " << c.sep;
  }
}

TEST(StringBufferSplit, NameValue) {
  // The first '=' divides, so "k=a=b" has the value "a=b". Without one, the trimmed text is the
  // name and the value is empty.
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  } cases[] = {
      {" charset = \"utf-8\"", "charset", "utf-8"},
      {"no equals here ", "no equals here", ""},
      {"\r\n\tname=\t value \r\n", "name", "value"},
      {"k=\"quoted \"", "k", "quoted "},  // trimmed first, then the closing quote goes
      {"k=a=b", "k", "a=b"},
      {"=v", "", "v"},
      {"k=", "k", ""},
      {"k=\"", "k", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // Starting from "old" shows that both outputs are overwritten, even when the result is empty.
    StringBuffer sb(c.text), name("old"), value("old");
    sb.splitNameValue(name, value);
    EXPECT_STREQ(name.getString(), c.name) << c.text;
    EXPECT_STREQ(value.getString(), c.value) << c.text;
  }
  // The text itself may receive the name.
  StringBuffer self("a = b"), v;
  self.splitNameValue(self, v);
  EXPECT_STREQ(self.getString(), "a");
  EXPECT_STREQ(v.getString(), "b");
}
