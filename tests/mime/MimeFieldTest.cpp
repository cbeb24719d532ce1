// One header field: parsing a line (words decoded, address lists rebuilt) and
// rendering it for a charset (words, quoting, folding), the rendering read back by
// Python's email package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/StringBuffer.h"
#include "core/encoding/Charset.h"
#include "mime/MimeField.h"
#include "mime/MimeTestSupport.h"

using mimetest::str;

namespace {

struct Loaded {
  bool ok;
  std::string name;
  std::string value;
  bool noFold;
};

Loaded load(const std::string& line) {
  MimeField f;
  StringBuffer sb;
  sb.appendN(line.data(), static_cast<int>(line.size()));
  Loaded r;
  r.ok = f.loadFromLine(sb);
  r.name = f.getName();
  StringBuffer v;
  f.getValue(v);
  r.value = str(v);
  r.noFold = f.noFold;
  return r;
}

std::string render(const std::string& name, const std::string& value, int codePage) {
  MimeField f;
  f.setNameValue(name.c_str(), value.c_str());
  Charset cs;
  cs.setByCodePage(codePage);
  StringBuffer out;
  f.emitField(out, cs);
  return str(out);
}

TEST(MimeField, ParsesLines) {
  Loaded s = load("Subject: =?iso-8859-1?Q?caf=E9?=");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.name, "Subject");
  EXPECT_EQ(s.value, "caf\xC3\xA9");
  EXPECT_EQ(load("Bad Name<x>: v").name, "Bad-Name-x-");
  EXPECT_EQ(load("'q\": v").name, "-q-");
  EXPECT_FALSE(load("no colon here").ok);
  EXPECT_EQ(load("A:\t  spaced  ").value, "spaced");
  EXPECT_EQ(load("  A  :x").name, "A");
  EXPECT_EQ(load("A: b: c").value, "b: c");
  EXPECT_TRUE(load("User-Agent: x/1.0").noFold);
  EXPECT_FALSE(load("Accept: */*").noFold);
  // Folds are removed, the white space of the fold stays.
  EXPECT_EQ(load("A: one\r\n two\r\n\tthree").value, "one two\tthree");
}

TEST(MimeField, AddressFields) {
  EXPECT_EQ(load("To: a@x.org; b@y.org").value, "a@x.org, b@y.org");
  EXPECT_EQ(load("Cc: \"Doe; John\" <j@x.org>; b@y.org").value, "\"Doe; John\" <j@x.org>, b@y.org");
  EXPECT_EQ(load("From: a@x.org; b@y.org").value, "a@x.org; b@y.org");
  // A comma out of a decoded name: the list is rebuilt, the name quoted.
  EXPECT_EQ(load("To: =?utf-8?B?RG9lLCBKb2hu?= <j@x.org>, k@y.org").value, "\"Doe, John\" <j@x.org>, <k@y.org>");
  EXPECT_EQ(load("From: =?utf-8?Q?M=C3=BCller,_J=C3=B6rg?= <mj@x.org>").value,
            "\"M\xC3\xBCller, J\xC3\xB6rg\" <mj@x.org>");
  // Every item is rebuilt as name " <" address ">": one without a name starts with " <".
  EXPECT_EQ(load("To: =?utf-8?Q?a,b?=").value, " <a,b>");
  // Without a comma the decoded list stays as written.
  EXPECT_EQ(load("To: =?utf-8?B?Sm9obiBEb2U=?= <j@x.org>, k@y.org").value, "John Doe <j@x.org>, k@y.org");
}

TEST(MimeField, SetNameValue) {
  MimeField f;
  f.setNameValue("Accept", "text/html");
  EXPECT_TRUE(f.noFold);
  f.setNameValue("Subject", "=?utf-8?Q?a?=\r\n =?utf-8?B?Yg==?=");
  StringBuffer v;
  f.getValue(v);
  EXPECT_EQ(str(v), "ab");
  EXPECT_FALSE(f.noFold);
}

TEST(MimeField, RendersPlainValues) {
  EXPECT_EQ(render("Content-Type", "multipart/form-data; boundary=x", 1252),
            "Content-Type: multipart/form-data;\r\n\t boundary=x");
  EXPECT_EQ(render("A", "b;c", 1252), "A: b;c");
  std::string ua = "Mozilla/5.0 (X11; Linux x86_64; rv:109.0; more; and more; still more)";
  EXPECT_EQ(render("User-Agent", ua, 1252), "User-Agent: " + ua);
  EXPECT_EQ(render("Empty", "", 1252), "Empty:");
  // B-group charset: a short 7-bit value unchanged; parameters always quoted.
  EXPECT_EQ(render("X", "short", 932), "X: short");
  EXPECT_EQ(render("Content-Type", "text/plain; charset=utf-8", 932), "Content-Type: text/plain; charset=\"utf-8\"");
  // A line break inside a value never reaches the output.
  EXPECT_EQ(render("X", "a\r\nBcc: evil@x.org", 1252), "X: a  Bcc: evil@x.org");
}

TEST(MimeField, RendersEncodedValues) {
  EXPECT_EQ(render("Subject", "caf\xC3\xA9", 28591), "Subject: =?iso-8859-1?Q?caf=E9?=");
  EXPECT_EQ(render("Subject", "caf\xC3\xA9", 65001), "Subject: =?utf-8?Q?caf=C3=A9?=");
  // Text the target cannot hold falls back to iso-8859-2, then to UTF-8.
  EXPECT_EQ(render("Subject", "\xC5\x81\xC3\xB3" "d\xC5\xBA", 1252), "Subject: =?iso-8859-2?Q?=A3=F3d=BC?=");
  EXPECT_EQ(render("Subject", "\xE2\x98\x83", 28591), "Subject: =?utf-8?Q?=E2=98=83?=");
  // The parameters fill a line up to 64 columns; the next one goes on a continuation line.
  EXPECT_EQ(render("Content-Disposition", "form-data; name=f; filename=caf\xC3\xA9.txt", 65001),
            "Content-Disposition: form-data; name=\"f\";\r\n\t filename=\"=?utf-8?Q?caf=C3=A9.txt?=\"");
  EXPECT_EQ(render("To", "J\xC3\xB6rg <j@x.org>, plain@x.org", 65001),
            "To: =?utf-8?Q?J=C3=B6rg?= <j@x.org>, plain@x.org");
  EXPECT_EQ(render("To", "\"M\xC3\xBCller, J\xC3\xB6rg\" <mj@x.org>", 65001),
            "To: =?utf-8?Q?M=C3=BCller=2C_J=C3=B6rg?= <mj@x.org>");
  EXPECT_EQ(render("Received", "from h\xC3\xA9 by x", 65001), "Received: from h\xC3\xA9 by x");
  EXPECT_TRUE(hasIso2022Escapes(reinterpret_cast<const uint8_t*>("x(B"), 3));
  EXPECT_TRUE(hasIso2022Escapes(reinterpret_cast<const uint8_t*>("$)"), 2));
  EXPECT_FALSE(hasIso2022Escapes(reinterpret_cast<const uint8_t*>("(b$"), 3));
}

// Rendered fields read back by Python: the value (or its parameters and addresses)
// comes back as it was.
TEST(MimeField, RenderingReadByPython) {
  struct Case {
    const char* name;
    std::string value;
    int codePage;
  };
  const std::vector<Case> cases = {
      {"Subject", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln mit einem recht langen Betreff, der in mehrere W\xC3\xB6rter geht", 65001},
      {"Subject", "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e \xC3\xA0 la carte, bien s\xC3\xBBr, avec beaucoup de texte", 28591},
      {"Subject", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE4\xBB\xB6\xE5\x90\x8D\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82\xE9\x95\xB7\xE3\x81\x84\xE3\x81\xA7\xE3\x81\x99\xE3\x81\xAD", 932},
      {"To", "J\xC3\xB6rg M\xC3\xBC" "ller <jm@example.org>, \"M\xC3\xBC" "ller, J\xC3\xB6rg\" <mj@example.org>, plain@example.org", 65001},
      {"Content-Type", "multipart/form-data; boundary=----------7d1234567890abcdef", 1252},
      {"Content-Disposition", "form-data; name=\"upload\"; filename=\"caf\xC3\xA9 menu.txt\"", 65001},
      {"Content-Type", "text/plain; charset=utf-8; name=\"r\xC3\xA9sum\xC3\xA9.txt\"", 932},
      {"X-Long", "alpha; beta; gamma; delta; epsilon; zeta; eta; theta; iota; kappa", 1252},
  };
  std::vector<std::string> rendered;
  for (const Case& c : cases) rendered.push_back(render(c.name, c.value, c.codePage));
  std::vector<std::string> got = mimetest::pythonMap(
      "    m = email.message_from_bytes(b + b'\\r\\n\\r\\n', policy=default)\n"
      "    k = b.split(b':')[0].decode()\n"
      "    h = m[k]\n"
      "    if k == 'To':\n"
      "        r = '\\n'.join(a.display_name + '|' + a.addr_spec for a in h.addresses)\n"
      "    elif hasattr(h, 'params'):\n"
      "        r = h.content_type if hasattr(h, 'content_type') else h.content_disposition\n"
      "        r += ''.join(';%s=%s' % kv for kv in h.params.items())\n"
      "    else:\n"
      "        r = str(h)\n"
      "    return r.encode('utf-8')\n",
      rendered);
  const std::vector<std::string> expect = {
      cases[0].value,
      cases[1].value,
      cases[2].value,
      "J\xC3\xB6rg M\xC3\xBCller|jm@example.org\nM\xC3\xBCller, J\xC3\xB6rg|mj@example.org\n|plain@example.org",
      "multipart/form-data;boundary=----------7d1234567890abcdef",
      "form-data;name=upload;filename=caf\xC3\xA9 menu.txt",
      "text/plain;charset=utf-8;name=r\xC3\xA9sum\xC3\xA9.txt",
      // Folded after a ';' once the column is past 20; the fold's tab stays in the value.
      "alpha; beta; gamma;\t delta; epsilon; zeta;\t eta; theta; iota; kappa",
  };
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expect[i]) << rendered[i];
}

}  // namespace
