#include <gtest/gtest.h>

#include <string>

#include "core/ParseEngine.h"
#include "core/StringBuffer.h"

namespace {

struct Cursor : ::testing::Test {
  ParseEngine pe;
  StringBuffer out;
  std::string got() const { return std::string(out.getString(), out.getSize()); }
};

}  // namespace

TEST_F(Cursor, CaptureToCharStopsOnTheCharacter) {
  pe.setString("ab;cd");
  pe.captureToChar(';', out);
  EXPECT_EQ(got(), "ab");
  EXPECT_EQ(pe.getPosition(), 2u);
  pe.captureToChar(';', out);
  EXPECT_EQ(got(), "ab");
  EXPECT_EQ(pe.getPosition(), 2u);
  // Captures append; a missing character captures to the end.
  pe.skipChars(";");
  pe.captureToChar('!', out);
  EXPECT_EQ(got(), "abcd");
  EXPECT_TRUE(pe.atEnd());
}

TEST_F(Cursor, CaptureOutsideQuotes) {
  pe.setString("a='x>y'>z");
  pe.captureToCharOutsideQuotes('>', out);
  EXPECT_EQ(got(), "a='x>y'");
  EXPECT_EQ(pe.getPosition(), 7u);

  // No '>' outside quotes: the first '>' anywhere ends the capture.
  out.clear();
  pe.setString("a='x>y");
  pe.captureToCharOutsideQuotes('>', out);
  EXPECT_EQ(got(), "a='x");
  EXPECT_EQ(pe.getPosition(), 4u);

  // The other kind of quote inside a quoted stretch is plain text.
  out.clear();
  pe.setString("\"it's;\";rest");
  pe.captureToCharOutsideQuotes(';', out);
  EXPECT_EQ(got(), "\"it's;\"");

  // Neither inside nor outside: capture to the end.
  out.clear();
  pe.setString("'abc'");
  pe.captureToCharOutsideQuotes(';', out);
  EXPECT_EQ(got(), "'abc'");
  EXPECT_TRUE(pe.atEnd());
}

TEST_F(Cursor, CaptureUnescaped) {
  pe.setString("x\\\"y\"");
  pe.captureToAnyOfUnescaped("\"", out);
  EXPECT_EQ(got(), "x\\\"y");
  EXPECT_EQ(pe.getPosition(), 4u);

  // A stop character right at the cursor stops even after a backslash.
  pe.setString("a\\\"b");
  pe.seekChar('"');
  out.clear();
  pe.captureToAnyOfUnescaped("\"", out);
  EXPECT_EQ(got(), "");
  EXPECT_EQ(pe.getPosition(), 2u);
}

TEST_F(Cursor, CaptureToSets) {
  pe.setString("key = value; next");
  pe.captureToAnyOf(" =", out);
  EXPECT_EQ(got(), "key");
  pe.skipAnyOf4(' ', '=', '\t', ' ');
  out.clear();
  const char four[4] = {';', ',', '\r', '\n'};
  pe.captureToAnyOf4(four, out);
  EXPECT_EQ(got(), "value");
  EXPECT_EQ(pe.getPosition(), 11u);

  // A null or empty set changes nothing.
  out.clear();
  pe.captureToAnyOf(nullptr, out);
  pe.captureToAnyOf("", out);
  pe.captureToAnyOfUnescaped("", out);
  pe.skipChars("");
  pe.skipChars(nullptr);
  EXPECT_EQ(got(), "");
  EXPECT_EQ(pe.getPosition(), 11u);
}

TEST_F(Cursor, SeekTextNoCase) {
  pe.setString("ab<meta x>");
  EXPECT_TRUE(pe.seekTextNoCase("<META"));
  EXPECT_EQ(pe.getPosition(), 2u);
  EXPECT_TRUE(pe.seekTextNoCase("<META"));
  EXPECT_EQ(pe.getPosition(), 2u);
  EXPECT_FALSE(pe.seekTextNoCase("charset"));
  EXPECT_FALSE(pe.seekTextNoCase(""));
  EXPECT_FALSE(pe.seekTextNoCase(nullptr));
  EXPECT_EQ(pe.getPosition(), 2u);
  EXPECT_TRUE(pe.seekTextNoCase("X>"));
  EXPECT_EQ(pe.getPosition(), 8u);
  pe.seekChar('#');
  EXPECT_TRUE(pe.atEnd());
  EXPECT_FALSE(pe.seekTextNoCase(">"));
}

TEST_F(Cursor, EndsAndEmptyText) {
  EXPECT_TRUE(pe.atEnd());
  pe.setString(nullptr);
  EXPECT_TRUE(pe.atEnd());
  pe.captureToChar('x', out);
  EXPECT_EQ(got(), "");

  pe.setString("abc");
  pe.seekChar('q');
  EXPECT_TRUE(pe.atEnd());
  EXPECT_EQ(pe.getPosition(), 3u);
  pe.seekChar('\0');
  EXPECT_EQ(pe.getPosition(), 3u);

  // Appending keeps the cursor and lets the scan go on.
  pe.appendText("de;f");
  pe.appendText(nullptr);
  EXPECT_FALSE(pe.atEnd());
  pe.captureToChar(';', out);
  EXPECT_EQ(got(), "de");
}

TEST_F(Cursor, AppendTextRefreshesAfterTheTextMoves) {
  pe.setString("x");
  std::string longer(5000, 'y');
  pe.appendText(longer.c_str());
  pe.captureToChar(';', out);
  EXPECT_EQ(got(), "x" + longer);
}

TEST_F(Cursor, RemoveCharFromPosition) {
  pe.setString("a b c d");
  pe.seekChar('b');
  pe.removeCharFromPos(' ');
  EXPECT_EQ(pe.getPosition(), 2u);
  pe.captureToChar('\0', out);
  EXPECT_EQ(got(), "bcd");

  // Everything from the cursor on removed: the cursor sits on the end.
  out.clear();
  pe.setString("abxxxx");
  pe.seekChar('x');
  pe.removeCharFromPos('x');
  EXPECT_EQ(pe.getPosition(), 2u);
  EXPECT_TRUE(pe.atEnd());
  pe.captureToChar(';', out);
  pe.captureToCharOutsideQuotes(';', out);
  EXPECT_FALSE(pe.seekTextNoCase("x"));
  EXPECT_EQ(got(), "");
}
