/*
 * Exercises the array's normalising of text, its duplicate detection and its index checks. An
 * append first normalises the text by the current options; with unique set, it is then refused if
 * that normalised form is already counted. Options changed later rewrite the strings already
 * stored. Injected allocation failures show that string and count are stored together or not at
 * all.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/ClsStringArray.h"
#include "core/StringBuffer.h"
#include "platform/TestSeams.h"

namespace {

std::string at(ClsStringArray& a, int i) {
  StringBuffer sb;
  EXPECT_TRUE(a.getStringSb(i, sb));
  // Pointer and size are used so that a zero byte inside the text can't cut the comparison short.
  return std::string(sb.getString(), static_cast<size_t>(sb.getSize()));
}

}  // namespace

TEST(ClsStringArray, DefaultsMakeLineEndsCrLf) {
  ClsStringArray a;
  EXPECT_TRUE(a.appendCounted("a\nb"));
  EXPECT_TRUE(a.appendCounted("c\rd"));
  EXPECT_TRUE(a.appendCounted(" e\r\n"));
  ASSERT_EQ(a.getCount(), 3);
  EXPECT_EQ(at(a, 0), "a\r\nb");
  EXPECT_EQ(at(a, 1), "cd") << "a bare CR is removed";
  EXPECT_EQ(at(a, 2), " e\r\n") << "no trimming by default";
  StringBuffer sb;
  a.getStringSb(0, sb);
  EXPECT_EQ(sb.getEncodingTag(), 2);
}

TEST(ClsStringArray, RepeatsAreStoredUnlessUnique) {
  ClsStringArray a;
  a.appendCounted("x");
  a.appendCounted("x");
  EXPECT_EQ(a.getCount(), 2);

  ClsStringArray u;
  u.setUnique(true);
  EXPECT_TRUE(u.appendCounted("x"));
  EXPECT_FALSE(u.appendCounted("x"));
  EXPECT_EQ(u.getCount(), 1);
  // Line-end variants normalise to the same text.
  EXPECT_TRUE(u.appendCounted("l\n"));
  EXPECT_FALSE(u.appendCounted("l\r\n"));
  EXPECT_EQ(u.getCount(), 2);
}

TEST(ClsStringArray, TrimAndUniqueCountSurroundedTextOnce) {
  ClsStringArray a;
  a.setTrim(true);
  a.setUnique(true);
  EXPECT_TRUE(a.appendCounted("name"));
  // Trimming comes before the duplicate check: space, tab and line end go, and the remaining
  // "name" is already counted.
  EXPECT_FALSE(a.appendCounted(" name\t\r\n"));
  EXPECT_EQ(a.getCount(), 1);
  EXPECT_EQ(at(a, 0), "name");
}

TEST(ClsStringArray, ChangingOptionsRenormalisesStoredStrings) {
  ClsStringArray a;
  a.appendCounted("one\r\ntwo\n");
  a.appendCounted("  three  ");
  a.setCrlf(false);
  EXPECT_EQ(at(a, 0), "one\ntwo\n");
  a.setTrim(true);
  EXPECT_EQ(at(a, 0), "one\ntwo");
  EXPECT_EQ(at(a, 1), "three");
  // The final line end trimmed above doesn't come back, because each option change rewrites the
  // stored text itself.
  a.setCrlf(true);
  EXPECT_EQ(at(a, 0), "one\r\ntwo");
}

TEST(ClsStringArray, BadIndexClearsOutAndFails) {
  ClsStringArray a;
  a.appendCounted("only");
  StringBuffer sb("stale");
  EXPECT_FALSE(a.getStringSb(-1, sb));
  EXPECT_EQ(sb.getSize(), 0);
  // The failed call emptied sb, so it needs old content again for the next check to mean anything.
  sb.append("stale");
  EXPECT_FALSE(a.getStringSb(1, sb));
  EXPECT_EQ(sb.getSize(), 0);
}

TEST(ClsStringArray, ClearRestartsCounting) {
  ClsStringArray a;
  a.setUnique(true);
  a.appendCounted("x");
  EXPECT_TRUE(a.clear());
  EXPECT_EQ(a.getCount(), 0);
  EXPECT_TRUE(a.appendCounted("x"));
  EXPECT_FALSE(a.appendCounted("x"));
  EXPECT_EQ(a.getCount(), 1);
}

TEST(ClsStringArray, CountingTurnedBackOnForgetsEarlierStrings) {
  ClsStringArray a;
  a.setUnique(true);
  a.appendCounted("x");
  a.setCounting(false);
  a.setCounting(true);
  EXPECT_TRUE(a.appendCounted("x")) << "counts of earlier strings are not rebuilt";
  EXPECT_FALSE(a.appendCounted("x"));
  EXPECT_EQ(a.getCount(), 2);
}

TEST(ClsStringArray, FailedAllocationStoresNothing) {
  ClsStringArray a;
  a.setUnique(true);
  bool stored = false;
  // The same array serves every round. A count left behind by a failed append would make a later
  // round refuse the text as a repeat, and stored would never become true.
  for (long long ok = 0; ok < 12 && !stored; ++ok) {
    zvseam::failAllocationsAfter(ok);
    stored = a.appendCounted("some text");
    zvseam::failAllocationsAfter(-1);
    if (!stored) {
      EXPECT_EQ(a.getCount(), 0) << ok;
    }
  }
  ASSERT_TRUE(stored);
  EXPECT_EQ(a.getCount(), 1);
  EXPECT_FALSE(a.appendCounted("some text")) << "the count was stored with the string";
}
