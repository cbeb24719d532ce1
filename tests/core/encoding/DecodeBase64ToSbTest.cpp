/*
 * Decodes Base64 given as a zero-terminated string and checks that the bytes are appended to a
 * StringBuffer, with Python as the source of the test data and with empty, null and padding-only
 * input.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/StringBuffer.h"
#include "core/encoding/ContentCoding.h"
#include "support/Subprocess.h"

TEST(DecodeBase64ToSb, AppendsTheDecodedBytes) {
  // Python makes the bytes (NULs and high bytes included) and their MIME-style
  // line-broken base64; the decoder must skip the line breaks.
  zvtest::ProcessResult r = zvtest::runPython(
      "import base64, sys\n"
      "data = bytes(range(256)) * 3 + b'\\x00tail'\n"
      "sys.stdout.buffer.write(base64.encodebytes(data) + b'|' + data)\n");
  ASSERT_EQ(r.exitCode, 0);
  // '|' is not in the Base64 alphabet, so the first one ends the text even though the data holds
  // 0x7C as well.
  const size_t bar = r.out.find('|');
  ASSERT_NE(bar, std::string::npos);
  const std::string text = r.out.substr(0, bar);
  const std::string expected = r.out.substr(bar + 1);

  StringBuffer sb("prefix:");
  ContentCoding::decodeBase64ToSb(text.c_str(), sb);
  ASSERT_EQ(sb.getSize(), static_cast<int>(7 + expected.size()));
  EXPECT_EQ(std::string(sb.getString(), static_cast<size_t>(sb.getSize())), "prefix:" + expected);
}

TEST(DecodeBase64ToSb, EmptyAndNullAppendNothing) {
  StringBuffer sb("keep");
  ContentCoding::decodeBase64ToSb(nullptr, sb);
  ContentCoding::decodeBase64ToSb("", sb);
  // A pad character stops the decoder at once, so nothing is decoded.
  ContentCoding::decodeBase64ToSb("====", sb);
  EXPECT_STREQ(sb.getString(), "keep");
  ContentCoding::decodeBase64ToSb("aGk=", sb);
  EXPECT_STREQ(sb.getString(), "keephi");
}
