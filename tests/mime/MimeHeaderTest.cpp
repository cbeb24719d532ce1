// Header blocks: end of header, unfolding, charset detection, lookups, changes and
// rendering; parsed field lists compared with Python's email parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/StringBuffer.h"
#include "core/encoding/Charset.h"
#include "mime/MimeField.h"
#include "mime/MimeHeader.h"
#include "mime/MimeTestSupport.h"

using mimetest::str;

namespace {

// "name|value" per field, joined by LF.
std::string fieldsOf(const MimeHeader& h) {
  // An LF goes between entries and not after the last one, so a header without fields gives an
  // empty string. The names appear as getName returns them, which lets the expected strings check
  // spelling and order as well as values.
  std::string r;
  for (int i = 0; i < h.getNumFields(); ++i) {
    MimeField* f = h.getFieldAt(i);
    StringBuffer v;
    f->getValue(v);
    r += (i ? "\n" : "") + std::string(f->getName()) + "|" + str(v);
  }
  return r;
}

// Each call loads into a fresh header, so neither fields nor a detected code page carry over from
// one expectation to the next.
std::string parsed(const std::string& text) {
  MimeHeader h;
  h.loadMimeHeader(text.c_str());
  return fieldsOf(h);
}

std::string value(const MimeHeader& h, const char* name) {
  StringBuffer out;
  return h.getFieldValue(name, out) ? str(out) : "<none>";
}

// A code page of 0 stands for a target without a charset of its own; a null skip leaves no field
// out.
std::string rendered(const MimeHeader& h, int codePage, const char* skip = nullptr) {
  Charset cs;
  cs.setByCodePage(codePage);
  StringBuffer out;
  h.getMimeHeaderText(out, skip, cs);
  return str(out);
}

// The "C: body" line has the form of a field, so a missed end of header would show up as a third
// entry.
TEST(MimeHeader, FindsTheEndAndUnfolds) {
  EXPECT_EQ(parsed("A: 1\r\nB: 2\r\n\r\nC: body"), "A|1\nB|2");
  EXPECT_EQ(parsed("A: 1\nB: 2\n\nC: body"), "A|1\nB|2");
  EXPECT_EQ(parsed("A: 1\nB: 2\n\r\nC: body"), "A|1\nB|2");
  // After the CR LF that ends B, a lone CR directly before text also counts as the blank line.
  EXPECT_EQ(parsed("A: 1\r\nB: 2\r\n\rC: body"), "A|1\nB|2");
  EXPECT_EQ(parsed("A: 1\r\nB: 2"), "A|1\nB|2");
  // Mixed line ends: a lone LF still ends a line, and a blank line the header.
  EXPECT_EQ(parsed("A: 1\r\nB: 2\nC: 3\r\n\r\n"), "A|1\nB|2\nC|3");
  // The first blank line decides, even though a CR LF CR LF follows later; otherwise "body: no"
  // would be listed as a field.
  EXPECT_EQ(parsed("A: 1\n\nbody: no\r\n\r\n"), "A|1");
  EXPECT_EQ(parsed("\r\n\r\nA: 1"), "");
  // Unfolding removes the line break; the white space stays.
  EXPECT_EQ(parsed("A: 1\r\n B\r\nC: 3\r\n\tfour\r\n\r\n"), "A|1 B\nC|3\tfour");
  // Between plain text and an encoded word the fold's space is kept, whereas between two adjacent
  // encoded words, as in the next check, it is dropped.
  EXPECT_EQ(parsed("Subject: x\r\n =?utf-8?Q?y?=\r\n"), "Subject|x y");
  EXPECT_EQ(parsed("Subject: =?utf-8?Q?a?=\r\n =?utf-8?Q?b?=\r\n"), "Subject|ab");
  // The leading "From " line holds colons in its time and still must not become a field. A line
  // without any colon is skipped, and parsing goes on with B.
  EXPECT_EQ(parsed("From someone@x Mon Jan  1 00:00:00 2024\r\nA: 1\r\nno colon\r\nB: 2\r\n\r\n"), "A|1\nB|2");
  MimeHeader h;
  h.loadMimeHeader(nullptr);
  EXPECT_EQ(h.getNumFields(), 0);
}

TEST(MimeHeader, LaterContentTypeReplacesEarlier) {
  // Names match without regard to case. The earlier entry is removed and the later one keeps its
  // own place and spelling, so A now comes first.
  EXPECT_EQ(parsed("Content-Type: text/plain\r\nA: 1\r\ncontent-type: text/html\r\nB: 2\r\n\r\n"),
            "A|1\ncontent-type|text/html\nB|2");
  EXPECT_EQ(parsed("Content-Type: text/plain\r\nA: 1\r\nContent-Type: text/html\r\n\r\n"), "A|1\nContent-Type|text/html");
}

TEST(MimeHeader, DetectsTheCharsetOfRawBytes) {
  // Fields are expected in UTF-8 whatever the source charset: byte B1 in iso-8859-2 comes out as
  // C4 85, with 28592 reported. An unknown charset name reports 0, yet its payload is still
  // decoded, and plain ASCII text reports 0 too.
  struct Case {
    std::string text;
    int codePage;
    std::string fields;
  } cases[] = {
      {"Subject: =?iso-8859-2?Q?=B1?=\r\nX: y\r\n\r\n", 28592, "Subject|\xC4\x85\nX|y"},
      {"Subject: =?nonsense?B?YQ==?=\r\n\r\n", 0, "Subject|a"},
      {"Content-Type: text/plain; charset=windows-1251\r\nSubject: \xCF\xF0\xE8\xE2\xE5\xF2\r\n\r\n", 1251,
       "Content-Type|text/plain; charset=windows-1251\nSubject|\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"Subject: caf\xC3\xA9\r\n\r\n", 65001, "Subject|caf\xC3\xA9"},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"\xE6\x97\xA5\xE6\x9C\xAC.txt\"\r\n\r\n", 65001,
       "Content-Disposition|form-data; name=\"f\"; filename=\"\xE6\x97\xA5\xE6\x9C\xAC.txt\""},
      {"Subject: x\r\n\r\n", 0, "Subject|x"},
  };
  for (const Case& c : cases) {
    MimeHeader h;
    h.loadMimeHeader(c.text.c_str());
    EXPECT_EQ(h.getHeaderCodePage(), c.codePage) << c.text;
    EXPECT_EQ(fieldsOf(h), c.fields) << c.text;
  }
  // Latin-1 bytes with nothing to go by are read in the ANSI code page.
  MimeHeader latin;
  latin.loadMimeHeader("Subject: caf\xE9\r\n\r\n");
  EXPECT_NE(latin.getHeaderCodePage(), 0);
  // This holds only where the ANSI code page maps E9 to é, as 1252 does.
  EXPECT_EQ(value(latin, "subject"), "caf\xC3\xA9");
  // Clearing resets the detected code page along with the fields.
  latin.clearFields(2);
  EXPECT_EQ(latin.getHeaderCodePage(), 0);
  EXPECT_EQ(latin.getNumFields(), 0);
}

TEST(MimeHeader, LooksUpFieldsAndAttributes) {
  MimeHeader h;
  h.loadMimeHeader(
      "Content-Disposition: form-data; name=\"field; one\"; filename = \"C:\\dir\\a b.txt\"\r\n"
      "content-length: 5\r\n"
      "X-Dup: first\r\n"
      "x-dup: second\r\n",
      1001);
  EXPECT_EQ(value(h, "CONTENT-LENGTH"), "5");
  EXPECT_EQ(value(h, "X-DUP"), "first");
  // getFieldValue appends to the buffer on success and leaves it untouched when the name is
  // missing, empty or null.
  StringBuffer out("keep ");
  EXPECT_TRUE(h.getFieldValue("content-length", out));
  EXPECT_EQ(str(out), "keep 5");
  EXPECT_FALSE(h.getFieldValue("missing", out));
  EXPECT_FALSE(h.getFieldValue("", out));
  EXPECT_FALSE(h.getFieldValue(nullptr, out));
  EXPECT_EQ(str(out), "keep 5");

  // Unlike getFieldValue, getFieldAttribute replaces what the buffer held, and a failed lookup
  // leaves it empty.
  StringBuffer attr("stale");
  EXPECT_TRUE(h.getFieldAttribute("content-disposition", "name", attr));
  // A semicolon inside quotes does not end the attribute.
  EXPECT_EQ(str(attr), "field; one");
  EXPECT_TRUE(h.getFieldAttribute("Content-Disposition", "FILENAME", attr));
  EXPECT_EQ(str(attr), "C:\\dir\\a b.txt");
  EXPECT_FALSE(h.getFieldAttribute("content-disposition", "size", attr));
  EXPECT_EQ(str(attr), "");
  EXPECT_FALSE(h.getFieldAttribute("content-type", "name", attr));
  EXPECT_FALSE(h.getFieldAttribute(nullptr, "name", attr));
  // "file" occurs in the value, but only as part of "filename".
  EXPECT_FALSE(h.getFieldAttribute("content-disposition", "file", attr));
}

TEST(MimeHeader, ChangesFields) {
  MimeHeader h;
  h.loadMimeHeader("A: 1\r\nB: 2\r\na: 3\r\nC: 4\r\n\r\n");
  // Both "A" and "a" go, and the new field is added at the end instead of taking the place of the
  // first.
  h.replaceOrAddField("a", "new");
  EXPECT_EQ(fieldsOf(h), "B|2\nC|4\na|new");
  // A value of nothing but white space removes the field and adds none; null does the same below.
  h.replaceOrAddField("B", " \t\r\n");
  EXPECT_EQ(fieldsOf(h), "C|4\na|new");
  h.replaceOrAddField("C", nullptr);
  EXPECT_EQ(fieldsOf(h), "a|new");
  MimeField f;
  f.setNameValue("Subject", "=?utf-8?Q?caf=C3=A9?=");
  h.replaceFieldFrom(f);
  h.addField(nullptr);
  EXPECT_EQ(fieldsOf(h), "a|new\nSubject|caf\xC3\xA9");
  // A field may be replaced by itself.
  h.replaceFieldFrom(*h.getFieldAt(0));
  // The argument refers to a field held by the header itself, so its content has to outlast the
  // removal of the old entry. The field then moves to the end.
  EXPECT_EQ(fieldsOf(h), "Subject|caf\xC3\xA9\na|new");
  h.removeFieldsByName("SUBJECT");
  EXPECT_EQ(fieldsOf(h), "a|new");
}

TEST(MimeHeader, Renders) {
  MimeHeader h;
  EXPECT_EQ(rendered(h, 1252), "");
  h.loadMimeHeader(
      "Content-Type: text/html; charset=UTF-8\r\nContent-Length: 5\r\nX-Powered-By: test\r\n"
      "Subject: caf\xC3\xA9\r\n\r\n");
  // No line break follows the last field. The raw UTF-8 subject was decoded on loading and is
  // encoded anew for the target, so C3 A9 becomes =E9.
  EXPECT_EQ(rendered(h, 1252),
            "Content-Type: text/html;\r\n\t charset=UTF-8\r\nContent-Length: 5\r\nX-Powered-By: test\r\n"
            "Subject: =?windows-1252?Q?caf=E9?=");
  // The skip text is a name prefix compared without regard to case; an empty one skips nothing.
  EXPECT_EQ(rendered(h, 1252, "x-"), "Content-Type: text/html;\r\n\t charset=UTF-8\r\nContent-Length: 5\r\n"
                                     "Subject: =?windows-1252?Q?caf=E9?=");
  EXPECT_EQ(rendered(h, 1252, ""), rendered(h, 1252));
  // Without a charset of its own the header's detected one is used.
  EXPECT_EQ(rendered(h, 0).substr(rendered(h, 0).rfind("Subject")), "Subject: =?utf-8?Q?caf=C3=A9?=");
  // Rendering appends to the buffer, and the "Content" prefix leaves out both Content-Type and
  // Content-Length.
  StringBuffer out("prefix\r\n");
  Charset cs;
  h.getMimeHeaderText(out, "Content", cs);
  EXPECT_EQ(str(out), "prefix\r\nX-Powered-By: test\r\nSubject: =?utf-8?Q?caf=C3=A9?=");
}

// The fields of whole header blocks as Python's parser reads them (ASCII headers,
// encoded words, folds, an HTTP response head).
TEST(MimeHeader, AgreesWithPythonParser) {
  // Repeated Set-Cookie fields must all survive. No block repeats Content-Type, where this parser
  // keeps just the last one while Python lists both.
  const std::vector<std::string> heads = {
      "Content-Type: text/html; charset=UTF-8\r\nContent-Length: 1234\r\nConnection: keep-alive\r\n"
      "Set-Cookie: a=b; Path=/\r\nSet-Cookie: c=d\r\n\r\nbody",
      "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= aus\r\n =?iso-8859-1?Q?K=F6ln?=\r\nX-Long: one\r\n\ttwo\r\n three\r\n\r\n",
      "From: =?utf-8?B?Sm/DqyBEb2U=?= <joe@example.org>\r\nTo: a@x.org,\r\n b@y.org\r\nX-Empty:\r\n\r\n",
      "Content-Disposition: form-data; name=\"file\"; filename=\"a;b.txt\"\r\nContent-Type: application/octet-stream\r\n\r\n",
      "Key:value-without-space\nOther:  padded  \n\n",
  };
  // Python's raw values, unfolded and trimmed; encoded words read as unstructured text.
  std::vector<std::string> expect = mimetest::pythonMap(
      "    import re\n"
      "    from email import policy\n"
      "    m = email.message_from_bytes(b, policy=policy.compat32)\n"
      "    r = []\n"
      "    for k, v in m.items():\n"
      "        v = re.sub(r'\\r?\\n(?=[ \\t])', '', v).strip()\n"
      "        if '=?' in v:\n"
      "            v = str(default.header_factory('Subject', v))\n"
      "        r.append(k + '|' + v)\n"
      "    return '\\n'.join(r).encode('utf-8')\n",
      heads);
  // Bounding the loop by both sizes keeps it from reading past a result list that is shorter than
  // the input.
  for (size_t i = 0; i < heads.size() && i < expect.size(); ++i) EXPECT_EQ(parsed(heads[i]), expect[i]) << heads[i];
}

}  // namespace
