#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/ClsBase.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "support/Subprocess.h"

namespace {

// A small API class following the per-call pattern.
class ClsDemo : public ClsBase {
 public:
  explicit ClsDemo(uint32_t kind) : componentKind(kind) {}

  bool DoWork(const std::vector<std::pair<std::string, std::string>>& data, bool ok) {
    logMethodEntry("DoWork", componentKind);
    m_log.enterContext("step", false);
    for (const auto& d : data) m_log.logData(d.first.c_str(), d.second.c_str());
    m_log.leaveContext();
    logMethodExit(ok);
    return ok;
  }

  uint32_t componentKind;
};

std::string pythonUserName() {
  zvtest::ProcessResult r =
      zvtest::runPython("import os, pwd, sys\nsys.stdout.write(pwd.getpwuid(os.geteuid()).pw_name)\n");
  return r.out;
}

std::string lastText(ClsBase& o, bool crlf) {
  XString x;
  o.get_LastErrorText(x, crlf);
  return x.getUtf8();
}
std::string lastXml(ClsBase& o, bool crlf) {
  XString x;
  o.get_LastErrorXml(x, crlf);
  return x.getUtf8();
}
std::string lastHtml(ClsBase& o, bool crlf) {
  XString x;
  o.get_LastErrorHtml(x, crlf);
  return x.getUtf8();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

TEST(ClsBase, PerCallPatternShowsTheLatestCallOnly) {
  ClsDemo o(kComponentActiveX);
  o.DoWork({{"first", "1"}}, true);
  o.DoWork({{"second", "2"}}, false);
  std::string user = pythonUserName();
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(lastText(o, true),
            "ZorvaneLog:\r\n"
            "  DoWork:\r\n"
            "    DllDate: Mar 21 2009\r\n"
            "    Username: " +
                user +
                "\r\n"
                "    Component: ActiveX\r\n"
                "    step:\r\n"
                "      second: 2\r\n"
                "    Failed.\r\n");
  // "Failed." is an error line, "Success." an info line.
  EXPECT_NE(lastXml(o, true).find("<error>Failed.</error>"), std::string::npos);
  o.DoWork({}, true);
  EXPECT_NE(lastXml(o, true).find("<info>Success.</info>"), std::string::npos);
  // The empty nested context was removed on leaving.
  EXPECT_EQ(lastText(o, true).find("step"), std::string::npos);
}

TEST(ClsBase, ComponentWordByHostKind) {
  struct Case {
    uint32_t kind;
    const char* word;
  } cases[] = {{3, "ActiveX"},         {0, "Visual C++ 6.0"}, {1, ".NET 1.*"}, {2, ".NET 2.0"},
               {264, ".NET 2.0 / x64"}, {4, "Visual C++ 6.0"}, {0xFFFFFFFFu, "Visual C++ 6.0"}};
  for (const Case& c : cases) {
    ClsDemo o(c.kind);
    o.DoWork({}, true);
    std::string t = lastText(o, false);
    EXPECT_NE(t.find(std::string("\r\n    Component: ") + c.word + "\r\n"), std::string::npos) << c.kind << t;
  }
}

TEST(ClsBase, LineEndsAreNormalisedOnlyWhenAsked) {
  ClsDemo o(0);
  o.getLog().clearLog();
  o.getLog().logData("v", "a\nb\rc\r\nd");
  EXPECT_EQ(lastText(o, false), "ZorvaneLog:\r\n  v: a\nb\rc\r\nd\r\n");
  EXPECT_EQ(lastText(o, true), "ZorvaneLog:\r\n  v: a\r\nbc\r\nd\r\n");
  EXPECT_EQ(lastHtml(o, true), "ZorvaneLog:<blockquote>\r\nv: a\r\nbc\r\nd<br>\r\n</blockquote>\r\n");
  StringBuffer copy("old");
  o.copyLastErrorText(copy);
  EXPECT_STREQ(copy.getString(), "ZorvaneLog:\r\n  v: a\nb\rc\r\nd\r\n");
}

// LastErrorXml and LastErrorHtml as the COM classes ask for them (line ends
// normalised) still read back as the logged values through Python's parsers.
TEST(ClsBase, LastErrorXmlAndHtmlOfHostileValuesReadBackWithPython) {
  const std::vector<std::pair<std::string, std::string>> data = {
      {"filename", "..\\..\\]]><evil/>\xe2\x80\x8b.txt"},
      {"header", "X-A: <script>&lt;\r\nX-B: ]]]]>>\x01\x02"},
      {"form", "na\xc3\xafve\tcaf\xc3\xa9\n\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"bare", "cr\ronly"},
  };
  ClsDemo o(kComponentActiveX);
  o.DoWork(data, true);
  std::string values = "[";
  for (const auto& d : data) values += std::string(values.size() > 1 ? "," : "") + "\"" + hex(d.second) + "\"";
  values += "]";

  const char* xmlScript = R"PY(
import sys, json, re, xml.etree.ElementTree as ET
d = json.loads(sys.stdin.read())
root = ET.fromstring(bytes.fromhex(d['doc']))
step = root.find('DoWork').find('step')
forbid = re.compile('[\x00-\x08\x0b\x0c\x0e-\x1f]')
got = [e.text for e in step]
want = [forbid.sub('', bytes.fromhex(v).decode('utf-8')) for v in d['values']]
print('OK' if got == want else repr(got) + ' != ' + repr(want))
)PY";
  zvtest::ProcessResult r =
      zvtest::runPython(xmlScript, "{\"doc\":\"" + hex(lastXml(o, true)) + "\",\"values\":" + values + "}");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "OK\n");

  // In HTML the CR LF normalisation reaches the values: CR dropped, LF made CR LF.
  const char* htmlScript = R"PY(
import sys, json
from html.parser import HTMLParser
d = json.loads(sys.stdin.read())
class P(HTMLParser):
    def __init__(self): super().__init__(convert_charrefs=True); self.segs = ['']
    def handle_starttag(self, t, a): self.segs.append('')
    def handle_endtag(self, t): self.segs.append('')
    def handle_data(self, s): self.segs[-1] += s
p = P(); p.feed(bytes.fromhex(d['doc']).decode('utf-8')); p.close()
names = ['filename', 'header', 'form', 'bare']
want = ['\r\n%s: %s' % (n, bytes.fromhex(v).decode('utf-8').replace('\r', '').replace('\n', '\r\n'))
        for n, v in zip(names, d['values'])]
got = [s for s in p.segs if any(s.startswith('\r\n' + n + ': ') for n in names)]
print('OK' if got == want else repr(got) + ' != ' + repr(want))
)PY";
  r = zvtest::runPython(htmlScript, "{\"doc\":\"" + hex(lastHtml(o, true)) + "\",\"values\":" + values + "}");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "OK\n");
}

TEST(ClsBase, SaveLastErrorRefusesBlankPaths) {
  zvtest::TempDir dir;
  ClsDemo o(3);
  o.DoWork({{"k", "v"}}, true);
  std::string before = lastText(o, false);
  EXPECT_FALSE(o.saveLastErrorUtf8(nullptr));
  for (const char* p : {"", "   ", " \t\r\n "}) {
    XString x;
    x.setFromUtf8(p);
    EXPECT_FALSE(o.SaveLastError(x)) << '"' << p << '"';
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(lastText(o, false), before);
}

TEST(ClsBase, SaveLastErrorWritesTheXmlRenderingWithItsOwnLineEnds) {
  zvtest::TempDir dir;
  ClsDemo o(3);
  o.DoWork({{"multi", "line1\nline2"}}, true);
  std::string before = lastText(o, false);
  std::string path = dir.file("last error.xml");
  XString x;
  x.setFromUtf8((" \t" + path + "\r\n").c_str());  // blanks around the path are trimmed
  ASSERT_TRUE(o.SaveLastError(x));
  std::string saved = readFile(path);
  EXPECT_EQ(saved, lastXml(o, false));
  EXPECT_NE(saved.find("<![CDATA[line1\nline2]]>"), std::string::npos);  // the bare LF is kept
  EXPECT_NE(saved, lastXml(o, true));
  StringBuffer crlf(saved.c_str());
  crlf.toCRLF();
  EXPECT_EQ(std::string(crlf.getString()), lastXml(o, true));
  EXPECT_EQ(lastText(o, false), before);  // neither cleared nor added to

  // A second save replaces the file entirely.
  o.DoWork({}, true);
  ASSERT_TRUE(o.SaveLastError(x));
  EXPECT_EQ(readFile(path), lastXml(o, false));

  // A file that cannot be created: false, and still nothing logged.
  before = lastText(o, false);
  XString bad;
  bad.setFromUtf8(dir.file("no/such/dir/e.xml").c_str());
  EXPECT_FALSE(o.SaveLastError(bad));
  EXPECT_EQ(lastText(o, false), before);
}

TEST(ClsBase, SaveLastErrorTakesAUtf8Path) {
  zvtest::TempDir dir;
  ClsDemo o(3);
  o.DoWork({}, true);
  std::string path = dir.file("\xc3\xa9t\xc3\xa9-\xe6\x97\xa5.xml");
  XString x;
  x.setFromUtf8(path.c_str());
  ASSERT_TRUE(o.SaveLastError(x));
  EXPECT_EQ(readFile(path), lastXml(o, false));
}
