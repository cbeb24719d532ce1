/*
 * Checks a log that stores entries as a tree and renders it as text, XML or HTML. enterContext
 * opens a node that receives the entries after it until the matching leaveContext, and one root
 * stays open throughout. Small trees are compared with literal output; hostile values are
 * rendered, then read back by Python's XML and HTML parsers and compared with what was logged. The
 * fake clock and the allocation seam keep their setting between calls, so a test that changes one
 * restores it before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrorLog.h"
#include "core/LogEntry2.h"
#include "core/Logger.h"
#include "core/StringBuffer.h"
#include "platform/TestSeams.h"
#include "support/Subprocess.h"

namespace {

std::string text(Logger& log) {
  StringBuffer sb;
  log.getText(sb);
  return sb.getString();
}
std::string xml(Logger& log) {
  StringBuffer sb;
  log.getXml(sb);
  return sb.getString();
}
std::string html(Logger& log) {
  StringBuffer sb;
  log.getHtml(sb);
  return sb.getString();
}

// Hex lets control characters, quotes and invalid UTF-8 travel inside JSON unchanged. The loop
// variable must be unsigned: byte 0xC3 then gives indexes 12 and 3, "c3", where a signed char
// would give a negative index.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

}  // namespace

// The three layouts of one small tree, written out from the rules by hand.
TEST(Logger, RendersTreeAsTextXmlAndHtml) {
  Logger log;
  log.enterContext("Consume", true);
  log.logData("DllDate", "Mar 21 2009");
  log.enterContext("inner", false);
  log.logError("bad thing");
  log.leaveContext();
  log.logInfo("Success.");
  log.leaveContext();

  // Text indents by two blanks per level and does not tell errors from infos. XML is not indented
  // and marks the two by element name. HTML nests one blockquote per context and ends each entry
  // with a br.
  EXPECT_EQ(text(log),
            "ZorvaneLog:\r\n"
            "  Consume:\r\n"
            "    DllDate: Mar 21 2009\r\n"
            "    inner:\r\n"
            "      bad thing\r\n"
            "    Success.\r\n");
  EXPECT_EQ(xml(log),
            "<ZorvaneLog>\r\n"
            "<Consume>\r\n"
            "<DllDate>Mar 21 2009</DllDate>\r\n"
            "<inner>\r\n"
            "<error>bad thing</error>\r\n"
            "</inner>\r\n"
            "<info>Success.</info>\r\n"
            "</Consume>\r\n"
            "</ZorvaneLog>\r\n");
  EXPECT_EQ(html(log),
            "ZorvaneLog:<blockquote>\r\n"
            "Consume:<blockquote>\r\n"
            "DllDate: Mar 21 2009<br>\r\n"
            "inner:<blockquote>\r\n"
            "bad thing<br>\r\n"
            "</blockquote>\r\n"
            "Success.<br>\r\n"
            "</blockquote>\r\n"
            "</blockquote>\r\n");
}

TEST(Logger, GettersReplaceTheirOutput) {
  Logger log;
  StringBuffer out("old text");
  log.getText(out);
  EXPECT_STREQ(out.getString(), "ZorvaneLog:\r\n");
  out.setString("old");
  log.getXml(out);
  EXPECT_STREQ(out.getString(), "<ZorvaneLog>\r\n</ZorvaneLog>\r\n");
  out.setString("old");
  log.getHtml(out);
  EXPECT_STREQ(out.getString(), "ZorvaneLog:<blockquote>\r\n</blockquote>\r\n");
}

TEST(Logger, ClearLogClosesOpenContextsAndStartsAFreshRoot) {
  Logger log;
  log.enterContext("a", true);
  log.enterContext("b", false);
  log.logInfo("x");
  EXPECT_TRUE(log.clearLog());
  // Both open contexts are gone along with their entries, so the next entry lands directly under
  // the new root.
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n");
  log.logInfo("after");
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n  after\r\n");
}

TEST(Logger, TagsAreTrimmedAndInnerBlanksBecomeUnderscores) {
  // Spaces, tabs, CR and LF are trimmed from both ends, then each inner space becomes its own
  // underscore without merging, so " \r\n a b  c \n" is recorded as "a_b__c". An inner tab stays.
  // A null tag, or one that trims to nothing, makes the call return false and record nothing.
  struct Case {
    const char* tag;
    const char* recorded;  // null: nothing recorded
  } cases[] = {
      {"my tag\t", "my_tag"},   {" \r\n a b  c \n", "a_b__c"}, {"plain", "plain"},
      {"   ", nullptr},         {"\t\r\n", nullptr},           {"", nullptr},
      {nullptr, nullptr},       {"in\tner", "in\tner"},
  };
  for (const Case& c : cases) {
    Logger log;
    bool ok = log.logData(c.tag, "v");
    std::string expected = "ZorvaneLog:\r\n";
    if (c.recorded) expected += std::string("  ") + c.recorded + ": v\r\n";
    EXPECT_EQ(ok, c.recorded != nullptr) << (c.tag ? c.tag : "(null)");
    EXPECT_EQ(text(log), expected) << (c.tag ? c.tag : "(null)");
    // Every tag operation normalises the same way.
    Logger log2;
    EXPECT_EQ(log2.logDataLong(c.tag, 1), c.recorded != nullptr);
    EXPECT_EQ(log2.logDataInt64(c.tag, 1), c.recorded != nullptr);
    EXPECT_EQ(log2.logDataHex(c.tag, 1), c.recorded != nullptr);
    log2.logTickCount(c.tag);
    int lines = 0;
    for (char ch : text(log2)) lines += ch == '\n';
    // Five lines are the root plus one each for the long, int64, hex and tick entries; with a
    // rejected tag only the root line is left.
    EXPECT_EQ(lines, c.recorded ? 5 : 1);
  }
}

TEST(Logger, ContextTagsAreKeptAsGiven) {
  Logger log;
  log.enterContext(" my ctx ", true);
  log.logInfo("i");
  // Three blanks come before "my": two of indentation and the tag's own. The tag's trailing blank
  // likewise stays before the colon.
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n   my ctx :\r\n    i\r\n");
}

TEST(Logger, NullAndEmptyTexts) {
  Logger log;
  // A null message is accepted but leaves no entry, whereas logData with a null value records
  // "(NULL)". An empty message does count as an entry and renders as a line holding only its
  // indentation.
  EXPECT_TRUE(log.logError(nullptr));
  EXPECT_TRUE(log.logInfo(nullptr));
  EXPECT_TRUE(log.logRawLine(nullptr));
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n");
  EXPECT_TRUE(log.logData("t", nullptr));
  EXPECT_TRUE(log.logInfo(""));
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n  t: (NULL)\r\n  \r\n");
}

TEST(Logger, NumberFormats) {
  // Fixes the clock so that the tick entry is predictable. It is rendered as lower-case hex
  // without the 0x prefix that logDataHex adds.
  zvseam::setFakeClock(0x1234ABCDull);
  Logger log;
  log.logDataHex("h", 255);
  log.logDataHex("h0", 0);
  log.logDataHex("hmax", 0xFFFFFFFFu);
  log.logDataLong("l", -1);
  log.logDataLong("lmin", INT32_MIN);
  log.logDataInt64("i", -5);
  log.logDataInt64("imin", INT64_MIN);
  log.logDataInt64("imax", INT64_MAX);
  log.logTickCount("tick");
  // Put back at once, since the fake clock would otherwise stay in force for later tests.
  zvseam::useRealClock();
  EXPECT_EQ(text(log),
            "ZorvaneLog:\r\n"
            "  h: 0xff\r\n"
            "  h0: 0x0\r\n"
            "  hmax: 0xffffffff\r\n"
            "  l: -1\r\n"
            "  lmin: -2147483648\r\n"
            "  i: -5\r\n"
            "  imin: -9223372036854775808\r\n"
            "  imax: 9223372036854775807\r\n"
            "  tick: 1234abcd\r\n");
}

TEST(Logger, WindowsErrorOfZeroRecordsNothing) {
  Logger log;
  log.logWindowsError(0);
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n");
  log.logWindowsError(5);
  std::string t = text(log);
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // message text after the prefix is left open.
  EXPECT_EQ(t.rfind("ZorvaneLog:\r\n  WindowsError: ", 0), 0u) << t;
}

TEST(Logger, LeavingAnEmptyNestedContextRemovesIt) {
  Logger log;
  log.enterContext("outer", true);
  log.enterContext("empty", false);
  // "empty" has no entries when it is left, so it is dropped from "outer"; "full" has one and
  // stays.
  log.leaveContext();
  log.enterContext("full", false);
  log.logInfo("x");
  log.leaveContext();
  log.leaveContext();
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n  outer:\r\n    full:\r\n      x\r\n");
}

TEST(Logger, EmptyContextDirectlyUnderRootStays) {
  Logger log;
  log.enterContext("Empty", true);
  EXPECT_TRUE(log.leaveContext());
  // The removal of empty contexts applies only below another context. One directly under the root
  // is kept, so a top-level operation that logged nothing still shows up.
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n  Empty:\r\n");
  EXPECT_EQ(xml(log), "<ZorvaneLog>\r\n<Empty>\r\n</Empty>\r\n</ZorvaneLog>\r\n");
  EXPECT_EQ(html(log), "ZorvaneLog:<blockquote>\r\nEmpty:<blockquote>\r\n</blockquote>\r\n</blockquote>\r\n");
}

TEST(Logger, LeavingWithOnlyTheRootOpenChangesNothing) {
  Logger log;
  log.logInfo("a");
  // With no context left to close, the call still returns true and the root stays open, which is
  // why "b" ends up beside "a".
  EXPECT_TRUE(log.leaveContext());
  EXPECT_TRUE(log.leaveContext());
  log.logInfo("b");
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n  a\r\n  b\r\n");
}

TEST(Logger, ForgottenContextsKeepLaterEntries) {
  Logger log;
  log.enterContext("a", true);
  log.enterContext("b", false);
  log.logInfo("deep");
  log.leaveContext();  // leaves b only
  log.logInfo("in a");
  // "a" is still open at this point: rendering does not need every context to have been left.
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n  a:\r\n    b:\r\n      deep\r\n    in a\r\n");
}

// When and how a value is wrapped in XML.
TEST(Logger, XmlValueForms) {
  // Here <, &, >, tab and LF bring in CDATA, while CR alone does not. CR is written as a reference
  // outside any section, because an XML parser turns a literal CR or CR LF into LF and references
  // are not expanded inside CDATA. So "p\r\nq" becomes a section with p, then &#13;, then a
  // section with LF and q. A "]]>" is split after its brackets: "a]]>b" gives one section ending
  // in "a]]" and another starting with ">b".
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"plain", "plain"},
      {"a<b", "<![CDATA[a<b]]>"},
      {"a&b", "<![CDATA[a&b]]>"},
      {"x>y", "<![CDATA[x>y]]>"},
      {"t\tu", "<![CDATA[t\tu]]>"},
      {"l\nm", "<![CDATA[l\nm]]>"},
      // CR alone needs no CDATA; it is kept as a character reference.
      {"c\rd", "c&#13;d"},
      {"p\r\nq", "<![CDATA[p]]>&#13;<![CDATA[\nq]]>"},
      // "]]>" may not stand inside one section.
      {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
      {"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
      // Text that looks like CDATA is itself wrapped, so it reads back unchanged.
      {"<![CDATA[x]]>", "<![CDATA[<![CDATA[x]]]]><![CDATA[>]]>"},
      // Characters XML 1.0 cannot carry are dropped, bytes that are not UTF-8 become U+FFFD.
      {"a\x01" "b\x1f" "c", "abc"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xef\xbf\xbe", ""},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    Logger log;
    log.logData("v", c.value);
    EXPECT_EQ(xml(log), std::string("<ZorvaneLog>\r\n<v>") + c.written + "</v>\r\n</ZorvaneLog>\r\n") << c.value;
  }
  EXPECT_TRUE(LogEntry2::needsCdata("a<b"));
  EXPECT_FALSE(LogEntry2::needsCdata("a\rb"));
  EXPECT_FALSE(LogEntry2::needsCdata(""));
  EXPECT_FALSE(LogEntry2::needsCdata(nullptr));
}

TEST(Logger, HtmlEscapesValuesButNotTags) {
  Logger log;
  log.logData("t", "a<b>&\"c\"");
  log.logError("<e>");
  EXPECT_EQ(html(log),
            "ZorvaneLog:<blockquote>\r\n"
            "t: a&lt;b&gt;&amp;&quot;c&quot;<br>\r\n"
            "&lt;e&gt;<br>\r\n"
            "</blockquote>\r\n");
}

TEST(Logger, RawLinesLookLikeOtherLinesInTextAndHtml) {
  Logger log;
  log.logRawLine("raw <line>");
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n  raw <line>\r\n");
  EXPECT_EQ(html(log), "ZorvaneLog:<blockquote>\r\nraw &lt;line&gt;<br>\r\n</blockquote>\r\n");
  // In XML a raw line has no element of its own: it is character data of the enclosing element,
  // escaped with entities instead of CDATA.
  EXPECT_EQ(xml(log), "<ZorvaneLog>\r\nraw &lt;line&gt;\r\n</ZorvaneLog>\r\n");
}

namespace {

struct Entry {
  char kind;  // 'T', 'E', 'I', 'X'
  std::string tag;
  std::string value;
};

// Both the logging calls and the expected values sent to Python come from this list, so they agree
// in content and order. New entries have limits: a value must hold no NUL, because logging passes
// c_str() while hex covers the full length; a T tag must be a valid XML name that needs no
// trimming, because it is compared unchanged; and an X entry must not come first, because the XML
// script appends its text to the tail of the element before it.
const std::vector<Entry>& hostileEntries() {
  static const std::vector<Entry> entries = {
      {'T', "Content-Type", "multipart/form-data; boundary=\"]]>\""},
      {'T', "split", "a]]>b]]]>c]]"},
      {'T', "markup", "</Hostile><x>&amp;<![CDATA[y]]>"},
      {'T', "lt", "<"},
      {'T', "controls", std::string("a\x01\x02\x08\x0b\x0c\x0e\x1f\x7f" "b")},
      {'T', "crlf", "line1\r\nline2\rline3\nline4\t"},
      {'T', "cr", "only\rcr"},
      {'T', "nonascii", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad"},
      {'T', "badutf8", "x\xff\xc3(\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82y\xc0\xaf"},
      {'T', "noncharacters", "\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd"},
      {'T', "empty", ""},
      {'E', "", "error with <b>bold</b> & ]]> and \x1b[0m"},
      {'I', "", "info\r\n\xc3\xbc"},
      {'X', "", "raw ]]> <line> & \r\x05"},
      {'T', "last", "end"},
  };
  return entries;
}

void logEntries(Logger& log) {
  // Both Python scripts expect exactly this one context under the root, with all the entries
  // inside it.
  log.enterContext("Hostile", true);
  for (const Entry& e : hostileEntries()) {
    switch (e.kind) {
      case 'T':
        log.logData(e.tag.c_str(), e.value.c_str());
        break;
      case 'E':
        log.logError(e.value.c_str());
        break;
      case 'I':
        log.logInfo(e.value.c_str());
        break;
      default:
        log.logRawLine(e.value.c_str());
    }
  }
  log.leaveContext();
}

std::string entriesJson() {
  std::string j = "[";
  for (const Entry& e : hostileEntries()) {
    // The opening bracket alone has size 1, so a comma is added before every entry but the first.
    // Values are hex, but tags go in unescaped and must not hold quotes or backslashes. The entry
    // "lt" becomes ["T","lt","3c"].
    if (j.size() > 1) j += ",";
    j += "[\"" + std::string(1, e.kind) + "\",\"" + e.tag + "\",\"" + hex(e.value) + "\"]";
  }
  return j + "]";
}

}  // namespace

// Python's own XML parser reads back every hostile value: the document is
// well-formed and each element's text is the logged value, less only what
// XML 1.0 cannot carry (C0 controls, U+FFFE/U+FFFF; non-UTF-8 bytes as U+FFFD).
const char* kXmlOracle = R"PY(
import sys, json, re, xml.etree.ElementTree as ET
d = json.loads(sys.stdin.read())
root = ET.fromstring(bytes.fromhex(d['xml']))
forbid = re.compile('[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]')
def want(h): return forbid.sub('', bytes.fromhex(h).decode('utf-8', 'replace'))
bad = []
if root.tag != 'ZorvaneLog' or len(root) != 1 or root[0].tag != 'Hostile':
    bad.append('structure')
kids = list(root[0])
names = {'E': 'error', 'I': 'info'}
i = 0
tails = []
for kind, tag, vh in d['entries']:
    if kind == 'X':
        tails[-1] += want(vh) + '\n'
        continue
    e = kids[i]; i += 1
    tails.append('\n')
    if e.tag != names.get(kind, tag): bad.append('tag %r' % e.tag)
    if (e.text or '') != want(vh): bad.append('%s: %r != %r' % (e.tag, e.text, want(vh)))
if i != len(kids): bad.append('count')
for e, t in zip(kids, tails):
    if e.tail != t: bad.append('tail %r != %r' % (e.tail, t))
print('OK %d' % i if not bad else '\n'.join(bad))
)PY";

TEST(Logger, XmlOfHostileValuesParsesWithPythonAndReadsBackTheValues) {
  Logger log;
  logEntries(log);
  std::string doc = xml(log);
  std::string input = "{\"xml\":\"" + hex(doc) + "\",\"entries\":" + entriesJson() + "}";
  zvtest::ProcessResult r = zvtest::runPython(kXmlOracle, input);
  EXPECT_EQ(r.exitCode, 0);
  // There are 15 entries but 14 elements, because the raw line is checked as text following the
  // info element. The script expects LF between elements although the document has CR LF, since
  // XML parsers normalise line ends.
  EXPECT_EQ(r.out, "OK 14\n") << doc;
}

// html.parser turns the rendering back into text: every line is the tag, ": "
// and the value, exactly as logged.
const char* kHtmlOracle = R"PY(
import sys, json
from html.parser import HTMLParser
d = json.loads(sys.stdin.read())
class P(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True); self.segs = ['']; self.tags = []
    def handle_starttag(self, t, a): self.tags.append(t); self.segs.append('')
    def handle_endtag(self, t): self.tags.append('/' + t); self.segs.append('')
    def handle_data(self, s): self.segs[-1] += s
p = P(); p.feed(bytes.fromhex(d['html']).decode('utf-8', 'replace')); p.close()
bad = []
lines = p.segs[2:-3]
if p.segs[-3:] != ['\r\n'] * 3: bad.append('end %r' % p.segs[-3:])
if p.segs[0] != 'ZorvaneLog:' or p.segs[1] != '\r\nHostile:': bad.append('head %r' % p.segs[:2])
if len(lines) != len(d['entries']): bad.append('count %d' % len(lines))
for seg, (kind, tag, vh) in zip(lines, d['entries']):
    v = bytes.fromhex(vh).decode('utf-8', 'replace')
    want = '\r\n' + (tag + ': ' + v if kind == 'T' else v)
    if seg != want: bad.append('%r != %r' % (seg, want))
if set(p.tags) != {'blockquote', '/blockquote', 'br'}: bad.append('tags %r' % p.tags)
print('OK' if not bad else '\n'.join(bad))
)PY";

TEST(Logger, HtmlOfHostileValuesReadsBackWithPythonHtmlParser) {
  Logger log;
  logEntries(log);
  std::string doc = html(log);
  std::string input = "{\"html\":\"" + hex(doc) + "\",\"entries\":" + entriesJson() + "}";
  // The script starts a new text segment at each tag, so an entry's segment begins with the CR LF
  // that ended the line before. The first two segments are the root and context headings, and the
  // last three hold only the CR LF after the final br and the two closing tags. No characters are
  // removed from the expected values here, unlike in the XML check; only invalid UTF-8 is
  // replaced.
  zvtest::ProcessResult r = zvtest::runPython(kHtmlOracle, input);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "OK\n") << doc;
}

// Tags are the code's words, but should one hold what a name cannot, the
// document still parses.
TEST(Logger, XmlStaysWellFormedWhateverATagHolds) {
  Logger log;
  log.enterContext("", true);
  log.enterContext("1 <bad>&ctx", false);
  log.logData("a:b", "v1");
  log.logData("x<y>", "v2");
  log.logData("9lives", "v3");
  log.logData("\xc3\xa9t\xc3\xa9", "v4");
  log.leaveContext();
  log.leaveContext();
  std::string script =
      "import sys, xml.etree.ElementTree as ET\n"
      "r = ET.fromstring(sys.stdin.buffer.read())\n"
      "print(' '.join(e.tag + '=' + (e.text or '').strip() for e in r.iter()))\n";
  zvtest::ProcessResult r = zvtest::runPython(script, xml(log));
  EXPECT_EQ(r.exitCode, 0);
  // Names are repaired when XML is written. Each byte that does not fit becomes an underscore, and
  // one more goes in front when the name could not start that way: "9lives" becomes "_9lives", and
  // the five bytes of the accented tag become "__t__" plus the extra leading underscore. An empty
  // context tag becomes "_". The script strips text, so contexts, which hold only line breaks,
  // print as empty.
  EXPECT_EQ(r.out, "ZorvaneLog= _= _1__bad__ctx= a_b=v1 x_y_=v2 _9lives=v3 ___t__=v4\n");
}

TEST(Logger, SaveXmlWritesTheRenderingAsTheWholeFile) {
  zvtest::TempDir dir;
  std::string path = dir.file("log.xml");
  {
    std::ofstream old(path, std::ios::binary);
    old << std::string(5000, 'z');  // a longer old file leaves no tail
  }
  Logger log;
  log.enterContext("Save", true);
  log.logData("v", "a\nb");
  // Kept to show that saving, whether it succeeds or fails, adds no entry to the log itself.
  std::string before = text(log);
  EXPECT_TRUE(log.saveXml(0, path.c_str()));
  // Binary mode keeps CR LF and the lone LF inside the CDATA section as they are on disk; text
  // mode on Windows would translate them and hide a difference.
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), xml(log));
  EXPECT_NE(got.str().find("<![CDATA[a\nb]]>"), std::string::npos);
  EXPECT_EQ(text(log), before);

  // A missing directory is reported through the return value only.
  EXPECT_FALSE(log.saveXml(0, dir.file("missing/dir/log.xml").c_str()));
  EXPECT_EQ(text(log), before);
}

TEST(Logger, EntriesThatCannotBeAllocatedAreNotRecorded) {
  Logger log;
  log.enterContext("a", true);
  zvseam::failAllocationsAfter(0);
  // No node can be made for "b", yet the call has to be remembered. Otherwise the leaveContext
  // below would close "a", and "in a" would appear under the root.
  log.enterContext("b", false);
  log.logInfo("lost");
  log.logData("t", "lost too");
  log.leaveContext();  // pairs with the context that could not be made
  // Allocation works again from here, and "in a" shows that the failures left the right context
  // open.
  zvseam::failAllocationsAfter(-1);
  log.logInfo("in a");
  log.leaveContext();
  log.logInfo("in root");
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n  a:\r\n    in a\r\n  in root\r\n");
}

TEST(Logger, TwoThreadsWriteOneLog) {
  Logger log;
  // Both threads spin on this flag, so neither gets a head start while the other is still being
  // created. The lambda captures it and the log by reference, so both must outlive the threads;
  // the joins see to that.
  std::atomic<bool> go{false};
  const int kPerThread = 2000;
  auto writer = [&](const char* tag) {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) log.logDataLong(tag, i);
  };
  std::thread t1(writer, "one");
  std::thread t2(writer, "two");
  go = true;
  // The renderings are thrown away; they are there to run against a tree that is still growing.
  for (int i = 0; i < 20; ++i) xml(log);  // rendering while they write
  t1.join();
  t2.join();
  std::string t = text(log);
  size_t one = 0, two = 0;
  // Matching the line break, indentation and colon together counts only complete entry starts
  // directly under the root. Adding one to p after each hit moves the search on, so no entry is
  // counted twice.
  for (size_t p = 0; (p = t.find("\r\n  one: ", p)) != std::string::npos; ++p) ++one;
  for (size_t p = 0; (p = t.find("\r\n  two: ", p)) != std::string::npos; ++p) ++two;
  EXPECT_EQ(one, size_t(kPerThread));
  EXPECT_EQ(two, size_t(kPerThread));
}

TEST(LogEntry2, SettersReplaceTheNodeAndChildrenNeedAContext) {
  // Allocated with new because a context deletes its children. The refused addChild leaves the
  // entry with the test, which can therefore offer it again once the node is a context.
  LogEntry2* child = new LogEntry2();
  child->setInfo("c");
  LogEntry2 node;
  // No setter has run on this node, so 'I' is the kind a new entry starts with.
  EXPECT_EQ(node.getKind(), 'I');
  EXPECT_FALSE(node.addChild(child));  // no children array
  node.setContext("ctx");
  EXPECT_TRUE(node.isContext());
  EXPECT_TRUE(node.addChild(child));
  EXPECT_EQ(node.numChildren(), 1);
  node.pruneEmptyLastContext();  // last child is not a context
  EXPECT_EQ(node.numChildren(), 1);
  LogEntry2* empty = new LogEntry2();
  empty->setContext("e");
  node.addChild(empty);
  node.pruneEmptyLastContext();
  EXPECT_EQ(node.numChildren(), 1);
  // The child pointer is dangling after this call and must not be used again.
  node.setTagValue("t", "v");  // deletes the children
  EXPECT_EQ(node.getKind(), 'T');
  EXPECT_EQ(node.numChildren(), 0);
  EXPECT_STREQ(node.getTag()->getString(), "t");
  node.setError("e");
  // An error has no tag at all: the getter gives null, not an empty string, and the earlier "t" is
  // gone.
  EXPECT_EQ(node.getTag(), nullptr);
  EXPECT_STREQ(node.getValue()->getString(), "e");
}

TEST(ErrorLog, RootIsNeverPopped) {
  ErrorLog el;
  // The count includes the root, so it starts at 1 and reaches 3 with "a" and "b" open. clearLog
  // brings it back to 1, not 0.
  EXPECT_EQ(el.numOpenContexts(), 1);
  el.leaveContext();
  EXPECT_EQ(el.numOpenContexts(), 1);
  el.enterContext("a");
  el.enterContext("b");
  EXPECT_EQ(el.numOpenContexts(), 3);
  el.clearLog();
  EXPECT_EQ(el.numOpenContexts(), 1);
  StringBuffer out;
  el.getLogText(out);
  EXPECT_STREQ(out.getString(), "ZorvaneLog:\r\n");
}

TEST(Logger, DataQPGoesThroughTagNormalisation) {
  Logger log;
  log.logDataQP("utf8 Filename", "\xc3\xa9=");
  log.logDataQP("n", nullptr);
  // The two bytes of the accented letter are escaped separately as =C3=A9, and the equals sign as
  // =3D. The blank in the tag becomes an underscore, as with a direct logData call.
  EXPECT_EQ(text(log), "ZorvaneLog:\r\n  utf8_Filename: =C3=A9=3D\r\n  n: (NULL)\r\n");
}
