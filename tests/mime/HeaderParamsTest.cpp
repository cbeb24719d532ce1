// Quoted-run protection of header values and RFC 2231 parameter values, the
// latter against Python's reading of the same parameter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/StringBuffer.h"
#include "mime/MimeMessage2.h"
#include "mime/MimeTestSupport.h"
#include "mime/ParamString.h"

using mimetest::str;

namespace {

TEST(ParamString, ProtectsQuotedRuns) {
  ParamString p;
  p.protectQuotedParams("attachment; filename=\"a;b.txt\"; x=\"2\"", false);
  EXPECT_STREQ(p.getProtectedString(), "attachment; filename=<[[0]]>; x=<[[1]]>");
  EXPECT_STREQ(p.getParam(0), "a;b.txt");
  EXPECT_STREQ(p.getParam(1), "2");
  EXPECT_EQ(p.getParam(2), nullptr);
  EXPECT_EQ(p.getParam(-1), nullptr);

  p.protectQuotedParams("say=\"\\\"hi\\\" \\x\"", true);
  EXPECT_STREQ(p.getProtectedString(), "say=<[[0]]>");
  EXPECT_STREQ(p.getParam(0), "\"hi\" \\x");
  // Without escapes the backslash is an ordinary character and the quote ends the run.
  p.protectQuotedParams("say=\"a\\\"b\"", false);
  EXPECT_STREQ(p.getProtectedString(), "say=<[[0]]>b<[[");
  EXPECT_STREQ(p.getParam(0), "a\\");

  // An open run is dropped; CR or LF closes one.
  p.protectQuotedParams("x=\"open", true);
  EXPECT_STREQ(p.getProtectedString(), "x=<[[");
  EXPECT_EQ(p.getParam(0), nullptr);
  p.protectQuotedParams("x=\"ab\r\ny", true);
  EXPECT_STREQ(p.getProtectedString(), "x=<[[0]]>\ny");
  EXPECT_STREQ(p.getParam(0), "ab");
  p.protectQuotedParams("x=\"ab\\", true);
  EXPECT_STREQ(p.getProtectedString(), "x=<[[");

  // Earlier content goes with every load.
  p.protectQuotedParams(nullptr, true);
  EXPECT_STREQ(p.getProtectedString(), "");
  EXPECT_EQ(p.getParam(0), nullptr);
  p.protectQuotedParams("\"\"", true);
  EXPECT_STREQ(p.getProtectedString(), "<[[0]]>");
  EXPECT_STREQ(p.getParam(0), "");
}

std::string rfc2231(const std::string& value, const char* defaultCharset, std::string* charset = nullptr) {
  StringBuffer v;
  v.appendN(value.data(), static_cast<int>(value.size()));
  StringBuffer out("<");
  StringBuffer cs("stale");
  MimeMessage2::decodeRfc2231Value(v, defaultCharset, out, cs);
  if (charset) *charset = str(cs);
  return str(out).substr(1);
}

TEST(Rfc2231, DecodesValues) {
  std::string cs;
  EXPECT_EQ(rfc2231("iso-8859-1''caf%E9", nullptr, &cs), "caf\xC3\xA9");
  EXPECT_EQ(cs, "iso-8859-1");
  EXPECT_EQ(rfc2231("UTF-8''%e2%82%ac", nullptr, &cs), "\xE2\x82\xAC");
  EXPECT_EQ(cs, "utf-8");
  EXPECT_EQ(rfc2231("%41%42", nullptr, &cs), "AB");
  EXPECT_EQ(cs, "");
  // '+' is a literal plus here, and a '%' without two hex digits stays.
  EXPECT_EQ(rfc2231("utf-8''a+b%2Bc%zz%4", nullptr), "a+b+c%zz%4");
  // A language tag between the quotes.
  EXPECT_EQ(rfc2231("utf-8'en'a%20b", nullptr, &cs), "a b");
  EXPECT_EQ(cs, "utf-8");
  // Continuations carry no prefix and use the charset named before.
  EXPECT_EQ(rfc2231("%E9t%E9", "iso-8859-1"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(rfc2231("rock'n'roll", nullptr), "rock'n'roll");
  EXPECT_EQ(rfc2231("", nullptr, &cs), "");
}

// Each value as the filename* parameter of a Content-Disposition field, read by Python.
TEST(Rfc2231, AgreesWithPython) {
  const std::vector<std::string> values = {
      "iso-8859-1''caf%E9.txt", "utf-8''%E6%97%A5%E6%9C%AC.txt", "UTF-8''a%20b%2Bc+d.txt",
      "utf-8'en'na%C3%AFve.txt", "windows-1252''%80uro.txt", "us-ascii''plain.txt",
  };
  std::vector<std::string> expect = mimetest::pythonMap(
      "    m = email.message_from_string('Content-Disposition: attachment; filename*=' + b.decode() + '\\n\\n',"
      " policy=default)\n"
      "    return m.get_filename().encode('utf-8')\n",
      values);
  for (size_t i = 0; i < values.size() && i < expect.size(); ++i)
    EXPECT_EQ(rfc2231(values[i], nullptr), expect[i]) << values[i];
}

}  // namespace
