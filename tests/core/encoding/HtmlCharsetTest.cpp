/*
 * Tests the chain that finds a page's character set: cleanHtmlTag brings one tag into a regular
 * form, getTagAttribute reads a value from a tag, and charsetFromHtml looks for the content-type
 * declaration in a whole page. Small helpers run one function on a pre-filled buffer and return
 * the text, so that replaced, emptied and untouched output can be told apart. Fixed tables pin the
 * lenient parsing, Python's parser confirms the results for well-formed pages, and pseudo-random
 * text checks that scanning ends.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/LogBase.h"
#include "core/StringBuffer.h"
#include "core/encoding/HtmlCharset.h"
#include "support/Subprocess.h"

namespace {

// Keeps its own copies of tag and value in call order, so a case can check the log after
// cleanHtmlTag has returned.
class RecordingLog : public LogBase {
 public:
  bool logData(const char* tag, const char* value) override {
    entries.emplace_back(tag, value);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> entries;
};

std::string clean(const std::string& tag) {
  // The old content must vanish even when no tag is found; a function that appended or returned
  // early would leave "stale" in the result.
  StringBuffer out("stale");
  cleanHtmlTag(tag.c_str(), out, nullptr);
  return out.getString();
}

std::string attr(const char* tag, const char* name) {
  StringBuffer out("stale");
  getTagAttribute(tag, name, out);
  return out.getString();
}

std::string detect(const std::string& html) {
  StringBuffer out("<none>");
  StringBuffer in(html.c_str());
  charsetFromHtml(in, out);
  return out.getString();
}

// JSON string literal of 7-bit text.
std::string jsonQuote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (c == '\n') {
      // Escaped line breaks keep a page on one line of input, which the Python script relies on
      // when it splits its input into pages.
      q += "\\n";
    } else if (c == '\r') {
      q += "\\r";
    } else if (c == '\t') {
      q += "\\t";
    } else {
      q += c;
    }
  }
  return q + "\"";
}

}  // namespace

TEST(CleanHtmlTag, NormalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<meta http-equiv=Content-Type content='text/html; charset=utf-8'>",
       "<meta http-equiv=\"Content-Type\" content='text/html; charset=utf-8'>"},
      {"no tag here", ""},
      {"<br>", "<br>"},  // the name runs to the end, '>' included
      {"<meta charset=utf-8>", "<meta charset=\"utf-8\">"},
      {"junk <  META   charset = 'x' >", "<META charset='x'>"},
      {"<a title=x\"y>", "<a title='x\"y'>"},  // an unquoted value with a double quote
      {"<input disabled name=\"q\">", "<input disabled name=\"q\">"},
      {"<input disabled>", "<input disabled>"},
      {"<a title=\"say \\\"hi\\\"\">", "<a title=\"say &quot;hi&quot;\">"},
      {"<meta\r\nhttp-equiv=\"a\"\r\ncontent=\"b\nc\">", "<meta http-equiv=\"a\" content=\"b c\">"},
      {"<a href=", "<a href=\"\">"},
      {"<a 'x=1>", "<a x=\"1\">"},    // quotes before a name are dropped
      {"<a b \"c\">", "<a>"},           // a stray quoted word ends the tag and drops the name before it
      {"<a href=\\\"x\">", "<a href=\"x\">"},  // a backslash before the opening quote
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
  StringBuffer out("stale");
  // Null input empties the output instead of leaving it as it was.
  cleanHtmlTag(nullptr, out, nullptr);
  EXPECT_STREQ(out.getString(), "");
}

TEST(CleanHtmlTag, StopsAfterAHundredValuedAttributes) {
  std::string tag = "<x";
  std::string expected = "<x";
  for (int i = 0; i < 110; ++i) {
    std::string a = " a" + std::to_string(i) + "=\"1\"";
    tag += a;
    // Attributes a0 to a100 survive, which makes 101, and a101 to a109 are dropped. The expected
    // text also has no closing '>', because cleaning stops before reaching it.
    if (i <= 100) expected += a;
  }
  tag += ">";
  EXPECT_EQ(clean(tag), expected);
}

TEST(CleanHtmlTag, LogsInputAndExit) {
  struct Case {
    const char* in;
    const char* exitTag;
  } cases[] = {
      {"text", "clean_tag_1"},        {"<p >", "clean_tag_2"},     {"<p a \"b\">", "clean_tag_3"},
      {"<p a=\"b\">", "clean_tag_4"}, {"<p a=\"b\" c>", "clean_tag_6"},
  };
  for (const Case& c : cases) {
    RecordingLog log;
    StringBuffer out;
    cleanHtmlTag(c.in, out, &log);
    // Two entries are required on early exits too: "text" holds no tag, yet its empty result is
    // logged. The assertion also guards the indexing below.
    ASSERT_EQ(log.entries.size(), 2u) << c.in;
    EXPECT_EQ(log.entries[0], std::make_pair(std::string("cleaning_tag"), std::string(c.in)));
    EXPECT_EQ(log.entries[1].first, c.exitTag) << c.in;
    EXPECT_EQ(log.entries[1].second, out.getString()) << c.in;
  }
}

TEST(GetTagAttribute, Values) {
  const char* tag = "<a HREF=\"c:\\dir\\file.htm\" title='  spaced  ' data-x=\"1\" x=\"2\">";
  // Backslashes in the value come back as forward slashes, and the attribute name matches in
  // either case.
  EXPECT_EQ(attr(tag, "href"), "c:/dir/file.htm");
  EXPECT_EQ(attr(tag, "HrEf"), "c:/dir/file.htm");
  EXPECT_EQ(attr(tag, "title"), "spaced");
  EXPECT_EQ(attr(tag, "x"), "1");  // the first occurrence, inside data-x
  EXPECT_EQ(attr(tag, "missing"), "");
  // Without a closing quote the value counts as absent, not as the rest of the text.
  EXPECT_EQ(attr("<a href=\"open>", "href"), "");
  // Only the quote character that opened the value closes it, so the inner double quote is kept.
  EXPECT_EQ(attr("<a href='a\"b'>", "href"), "a\"b");
  EXPECT_EQ(attr(nullptr, "href"), "");
  EXPECT_EQ(attr(tag, nullptr), "");
}

// The value's end is pinned exactly: "utf-8 ;x" keeps the blank before the semicolon, whereas "a
// b" stops at the blank. A blank or a quote directly after "charset=" gives an empty result.
TEST(CharsetFromHtml, Declarations) {
  struct Case {
    const char* html;
    const char* charset;
  } cases[] = {
      {"<meta http-equiv=Content-Type content=\"text/html; charset=windows-1251\">", "windows-1251"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html\" charset=\"koi8-r\">", "koi8-r"},
      {"<meta charset=\"utf-8\">", "<none>"},  // only content-type tags count
      {"<html><body>plain</body></html>", "<none>"},
      {"", "<none>"},
      // The first content-type tag decides, even with an empty charset.
      {"<meta http-equiv=\"content-type\" content=\"text/html; charset= utf-8\">"
       "<meta http-equiv=\"content-type\" content=\"text/html; charset=koi8-r\">",
       ""},
      {"<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8 ;x\">", "utf-8 "},
      {"<meta http-equiv=\"content-type\" content=\"text/html; charset=a b\">", "a"},
      {"<meta http-equiv='content-type' content='text/html; charset=\"big5\"'>", ""},
      // Tags that do not count are passed over.
      {"<meta http-equiv=\"content-type\" content=\"\"><meta name=x content=\"a>b\">"
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-2\">",
       "iso-8859-2"},
      {"<meta name=\"x\" content=\"a", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.html), c.charset) << c.html;

  StringBuffer out("kept");
  // Here null leaves the buffer untouched, in contrast to cleanHtmlTag.
  charsetFromHtmlMeta(nullptr, out);
  EXPECT_STREQ(out.getString(), "kept");
}

// Oracle: Python's html.parser and email.message read well-formed pages the same way.
TEST(CharsetFromHtml, AgreesWithPythonOnWellFormedPages) {
  // Pages listed here must be 7-bit and read alike by both parsers; lenient results that differ
  // from Python's belong in the table above.
  const std::vector<std::string> pages = {
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head></html>",
      "<META HTTP-EQUIV=\"content-type\" CONTENT=\"text/html;charset=ISO-8859-2\">",
      "<meta name=\"description\" content=\"a > b\"><meta http-equiv='Content-Type' "
      "content='text/html; charset=windows-1250'>",
      "<meta content=\"text/html; charset=koi8-r\" http-equiv=\"Content-Type\">",
      "<meta\n  http-equiv=\"Content-Type\"\r\n  content=\"text/html; charset=Shift_JIS\">",
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=euc-jp; foo=bar\">",
      "<meta charset=\"utf-8\"><p>text</p>",
      "<p>no declaration</p>",
      "<meta http-equiv=\"refresh\" content=\"5\"><meta http-equiv=\"Content-Type\" content=\"text/html; "
      "charset=big5\">",
      "<meta http-equiv=\"Content-Type\" content=\"text/html\" charset=\"gb2312\">",
  };
  std::string input;
  for (const std::string& p : pages) input += jsonQuote(p) + "\n";
  // The script applies the same selection rule: the first meta tag with http-equiv content-type
  // and non-empty content decides. The charset parameter inside content comes first, then the
  // tag's own charset attribute, as on the last page.
  const char* script = R"PY(
import email.message, json, sys
from html.parser import HTMLParser
class P(HTMLParser):
    def __init__(self):
        super().__init__()
        self.found = None
    def handle_starttag(self, tag, attrs):
        if tag != 'meta' or self.found is not None:
            return
        a = dict(attrs)
        if (a.get('http-equiv') or '').lower() != 'content-type' or not a.get('content'):
            return
        m = email.message.Message()
        m['content-type'] = a['content']
        cs = m.get_param('charset')
        self.found = cs if cs is not None else (a.get('charset') or '')
for line in sys.stdin.read().splitlines():
    p = P()
    p.feed(json.loads(line))
    p.close()
    print('<none>' if p.found is None else p.found)
)PY";
  zvtest::ProcessResult r = zvtest::runPython(script, input);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  std::string expected;
  size_t i = 0;
  for (; std::getline(lines, expected); ++i) {
    // Stops before indexing past the pages if Python prints an extra line.
    ASSERT_LT(i, pages.size());
    EXPECT_EQ(detect(pages[i]), expected) << pages[i];
  }
  // Catches the opposite case: with too few output lines the loop would end early and leave pages
  // unchecked.
  EXPECT_EQ(i, pages.size());
}

// Hostile pages made of the characters the scanner reacts to: every call ends
// and stays inside its text (the sanitizers watch the reads).
TEST(CharsetFromHtml, HostileTextEnds) {
  const char alphabet[] = "<>='\"\\ \t\r\nmetaMETAhttp-equivcontentcharset=;x";
  // A fixed seed makes the pages the same on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int n = 0; n < 3000; ++n) {
    // Half of the pages begin inside a meta tag, since random characters would seldom form one.
    std::string page = (n % 2 == 0) ? "<meta " : "";
    const int len = 1 + n % 97;
    for (int i = 0; i < len; ++i) {
      seed = seed * 1103515245u + 12345u;
      // The upper bits are taken because the low bits of such a generator repeat after short
      // periods. Subtracting 1 keeps the terminating zero of the array out of the page.
      page += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    StringBuffer out("<none>");
    charsetFromHtmlMeta(page.c_str(), out);
    StringBuffer cleaned;
    cleanHtmlTag(page.c_str(), cleaned, nullptr);
    // The two bytes of \" become the six of &quot;, within the factor of 4. The constant leaves
    // room for added quotes in short input: "<a href=" grows from 8 to 11 bytes.
    EXPECT_LE(cleaned.getSize(), 4 * static_cast<int>(page.size()) + 16);  // &quot; triples a \" at most
  }
}
