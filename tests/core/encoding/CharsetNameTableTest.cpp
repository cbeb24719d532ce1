#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding/CharsetNameTable.h"
#include "support/Subprocess.h"

namespace {

std::vector<std::pair<std::string, int>> allNames() {
  size_t n = 0;
  const charsetNameTable::NameEntry* e = charsetNameTable::names(&n);
  std::vector<std::pair<std::string, int>> v;
  for (size_t i = 0; i < n; ++i) v.emplace_back(std::string(e[i].name), e[i].codePage);
  return v;
}

std::string canonical(int cp) { return std::string(charsetNameTable::canonicalName(cp)); }

}  // namespace

TEST(CharsetNameTable, LookupIsExact) {
  struct Case {
    const char* name;
    int cp;
  } cases[] = {
      {"utf-8", 65001},   {"shift_jis", 0},  // underscores are turned into '-' before the lookup
      {"shift-jis", 932}, {"ks-c-5601-1987", 949}, {"x-ms-cp932", 932}, {"latin1", 28591},
      {"iso-8859-8 visual", 28598}, {"ebcdic-latin9--euro", 20924}, {"asmo-449+", 709},
      {"x-cp21027", 21027}, {"x-user-defined", 50000}, {"gb18030", 936}, {"euc-jp", 51932},
      {"UTF-8", 0},  // the table holds lower case only
      {"utf-8 ", 0}, {"ansi", 0}, {"oem", 0}, {"", 0}, {"utf-", 0}, {"utf-80", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(charsetNameTable::lookupName(c.name), c.cp) << c.name;
}

TEST(CharsetNameTable, CanonicalNames) {
  struct Case {
    int cp;
    const char* name;
  } cases[] = {
      {37, "ibm037"}, {932, "shift_jis"}, {949, "ks_c_5601-1987"}, {20932, "euc-jp"}, {51932, "euc-jp"},
      {50220, "iso-2022-jp"}, {50221, "csiso2022jp"}, {50222, "iso-2022-jp"}, {54936, "gb18030"},
      {65006, "utf-32be"}, {709, ""}, {50000, ""}, {51950, ""}, {0, ""}, {1, ""}, {-1, ""}, {65536, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical(c.cp), c.name) << c.cp;
}

// Every code page that a name resolves to has a canonical name, apart from the
// ones that are known by name only; and a canonical name, looked up as a name,
// comes back to its own code page apart from the shared and Windows-only ones.
TEST(CharsetNameTable, TablesAgreeWithEachOther) {
  const std::set<int> nameOnly = {709, 21027, 50000, 50930, 50931, 50933, 50935, 50937, 50939, 51950};
  std::set<int> resolved;
  for (const auto& [name, cp] : allNames()) {
    resolved.insert(cp);
    EXPECT_EQ(canonical(cp).empty(), nameOnly.count(cp) == 1) << name << " " << cp;
  }
  EXPECT_EQ(resolved.size(), 148u);

  const std::map<int, int> canonicalElsewhere = {
      {20932, 51932},  // "euc-jp" is 51932's name too
      {50221, 50220},  // "csiso2022jp" is an alias of 50220
      {50222, 50220},  // "iso-2022-jp"
      {54936, 936},    // "gb18030" is read as the Windows GBK page
  };
  size_t n = 0;
  const charsetNameTable::CodePageEntry* pages = charsetNameTable::codePages(&n);
  ASSERT_EQ(n, 140u);
  for (size_t i = 0; i < n; ++i) {
    std::string name(pages[i].name);
    for (char& c : name)
      if (c == '_') c = '-';
    auto it = canonicalElsewhere.find(pages[i].codePage);
    const int expected = it == canonicalElsewhere.end() ? pages[i].codePage : it->second;
    EXPECT_EQ(charsetNameTable::lookupName(name), expected) << pages[i].name;
  }
}

// Oracle: Python's codec registry. For every name Python also knows, Python's
// codec must be the one of the name's code page, which is Python's "cp<N>" codec
// when it has one, else the codec of the code page's canonical name, else the
// one given below.
TEST(CharsetNameTable, AgreesWithPythonCodecs) {
  const std::map<int, std::string> pythonCodecOf = {
      {1200, "utf-16-le"},   {1201, "utf-16-be"},    {10006, "mac-greek"},
      {10007, "mac-cyrillic"}, {10029, "mac-latin2"}, {10081, "mac-turkish"},
  };
  // Names Windows deliberately reads as a neighbouring, larger code page.
  const std::map<std::string, std::string> expectedDifferences = {
      {"iso-8859-11", "iso8859-11"},  // 874 is the Windows superset of TIS-620
      {"tis-620", "tis-620"},
      {"csshiftjis", "shift_jis"},  // 932 is Shift_JIS with the NEC and IBM extensions
      {"shift-jis", "shift_jis"},
      {"sjis", "shift_jis"},
      {"iso-ir-58", "gb2312"},  // 936 is GBK, a superset of GB 2312
      {"csiso58gb231280", "gb2312"},
      {"chinese", "gb2312"},
      {"gb2312", "gb2312"},
      {"gb2312-80", "gb2312"},
      {"gb18030", "gb18030"},  // GB 18030's four-byte forms are 54936's; the name goes to 936
      {"gb18030-2000", "gb18030"},
      {"ks-c-5601-1987", "euc_kr"},  // 949 is Unified Hangul, a superset of EUC-KR
      {"korean", "euc_kr"},
      {"ks-c-5601", "euc_kr"},
      {"ksc5601", "euc_kr"},
      {"big5", "big5"},  // 950 is Big5 with the Windows extensions
      {"csbig5", "big5"},
      {"big5-hkscs", "big5hkscs"},  // no HKSCS page: read as 950
      {"utf-16", "utf-16"},         // 1200 is little-endian without byte-order detection
      {"utf16", "utf-16"},
      {"iso-2022-jp-1", "iso2022_jp_1"},  // 50221 is ISO-2022-JP with half-width katakana
      {"iso-2022-jp-2", "iso2022_jp_2"},  // 50222 likewise; no JIS X 0212 or multilingual forms
  };

  std::string input;
  for (const auto& [name, cp] : allNames()) {
    auto it = pythonCodecOf.find(cp);
    input += name + "\t" + std::to_string(cp) + "\t" + canonical(cp) + "\t" +
             (it == pythonCodecOf.end() ? "" : it->second) + "\n";
  }
  const char* script = R"PY(
import codecs, sys
def lk(n):
    try:
        return codecs.lookup(n).name
    except LookupError:
        return '-'
for line in sys.stdin.read().splitlines():
    name, cp, canon, given = line.split('\t')
    ref = lk('cp' + cp)
    if ref == '-' and canon:
        ref = lk(canon)
    if ref == '-' and given:
        ref = lk(given)
    print(name + '\t' + lk(name) + '\t' + ref)
)PY";
  zvtest::ProcessResult r = zvtest::runPython(script, input);
  ASSERT_EQ(r.exitCode, 0);

  std::istringstream lines(r.out);
  std::string line;
  int known = 0, lines_seen = 0;
  std::set<std::string> differencesSeen;
  while (std::getline(lines, line)) {
    ++lines_seen;
    std::istringstream f(line);
    std::string name, codec, ref;
    std::getline(f, name, '\t');
    std::getline(f, codec, '\t');
    std::getline(f, ref, '\t');
    if (codec == "-") continue;
    ++known;
    auto d = expectedDifferences.find(name);
    if (d != expectedDifferences.end()) {
      EXPECT_EQ(codec, d->second) << name;
      EXPECT_NE(codec, ref) << name << " is no longer a difference";
      differencesSeen.insert(name);
      continue;
    }
    EXPECT_EQ(codec, ref) << name << ": Python reads it as " << codec << ", the code page is " << ref;
  }
  EXPECT_EQ(lines_seen, 413);
  EXPECT_GT(known, 150);
  EXPECT_EQ(differencesSeen.size(), expectedDifferences.size());
}

namespace {

// Each of the 256 bytes decoded alone, as UTF-8 bytes or "!" when glibc refuses it.
std::vector<std::string> decodeBytes(const std::string& charset) {
  std::vector<std::string> out;
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  for (int b = 0; b < 256; ++b) {
    char in[1] = {static_cast<char>(b)};
    char buf[16];
    char* ip = in;
    char* op = buf;
    size_t il = 1, ol = sizeof buf;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t rc = iconv(cd, &ip, &il, &op, &ol);
    out.push_back(rc == static_cast<size_t>(-1) ? std::string("!") : std::string(buf, op));
  }
  iconv_close(cd);
  return out;
}

// The bytes on which two decodings differ, for the failure message.
std::string differingBytes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string s;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) {
      char hex[8];
      std::snprintf(hex, sizeof hex, " %02zX", i);
      s += hex;
    }
  return s.empty() ? " none" : s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// Oracle: glibc iconv's names. Every name glibc knows must decode the 256 single
// bytes as glibc's converter of the name's code page does ("CP<N>", else the
// canonical name, else "IBM<N>").
TEST(CharsetNameTable, AgreesWithGlibcIconv) {
  // The same supersets as above, and two older or newer revisions of a set.
  const std::set<std::string> expectedDifferences = {
      "cn-gb", "csgb2312", "gb2312", "gb18030",  // 0x80: the euro sign of CP936 only
      "csshiftjis", "shift-jis", "sjis",          // 0x5C, 0x7E: yen and overline in JIS X 0201
      "iso-8859-11", "tis-620",                   // 0x80-0x9F: the Windows additions of 874
      "maccyrillic",                              // 0xA2: glibc's Mac Cyrillic is the later Apple revision
      "koi8-ru",                                  // glibc's KOI8-RU has letters 21866 (KOI8-U) lacks
      "koi8",                                     // glibc's KOI8 is the older set without box drawing
  };
  std::map<int, std::vector<std::string>> refCache;
  int compared = 0;
  std::set<std::string> differencesSeen;
  for (const auto& [name, cp] : allNames()) {
    std::vector<std::string> got = decodeBytes(upper(name));
    if (got.empty()) continue;
    auto it = refCache.find(cp);
    if (it == refCache.end()) {
      std::vector<std::string> candidates = {"CP" + std::to_string(cp)};
      if (!canonical(cp).empty()) candidates.push_back(upper(canonical(cp)));
      candidates.push_back("IBM" + std::to_string(cp));
      std::vector<std::string> ref;
      for (const std::string& c : candidates)
        if (!(ref = decodeBytes(c)).empty()) break;
      it = refCache.emplace(cp, ref).first;
    }
    if (it->second.empty()) continue;
    ++compared;
    if (expectedDifferences.count(name)) {
      EXPECT_NE(got, it->second) << name << " is no longer a difference";
      differencesSeen.insert(name);
      continue;
    }
    EXPECT_TRUE(got == it->second) << name << " (code page " << cp << ") differs at" << differingBytes(got, it->second);
  }
  EXPECT_GT(compared, 200);
  EXPECT_EQ(differencesSeen.size(), expectedDifferences.size());
}
