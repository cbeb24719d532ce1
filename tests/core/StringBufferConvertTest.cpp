#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/StringBuffer.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string bytesOf(const StringBuffer& sb) { return std::string(sb.getString(), static_cast<size_t>(sb.getSize())); }

// Python codec name of a Windows code page.
std::string codec(int cp) {
  switch (cp) {
    case 65001: return "utf-8";
    case 1200: return "utf-16-le";
    case 1201: return "utf-16-be";
    case 28591: return "latin-1";
    default: return "cp" + std::to_string(cp);
  }
}

struct Case {
  int from, to;
  std::string input;
};

// What Python's codecs make of each case, unmappable characters dropped as the
// converter's default action drops them.
std::vector<std::string> pythonConvert(const std::vector<Case>& cases) {
  std::string input;
  for (const Case& c : cases) input += codec(c.from) + " " + codec(c.to) + " " + hex(c.input) + "\n";
  zvtest::ProcessResult r = zvtest::runPython(
      "import sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    f, t, h = (line.split(' ') + [''])[:3]\n"
      "    print(bytes.fromhex(h).decode(f).encode(t, errors='ignore').hex())\n",
      input);
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(StringBufferConvert, ConvertEncodingMatchesPythonCodecs) {
  const std::vector<Case> cases = {
      {437, 65001, "plain 7-bit text"},
      {437, 65001, "caf\x82 \x9c"},
      {437, 1252, "\x82\x84\x94"},
      {1252, 65001, "Gr\xfc\xdf" "e \x80 \x93quoted\x94"},
      {65001, 1252, "\xe2\x82\xac \xc3\xa9 \xe4\xb8\xad!"},  // the CJK character has no 1252 byte
      {65001, 1200, "A\xc3\xa9\xe2\x82\xac"},
      {28591, 65001, "\xa0\xff"},
      {1251, 65001, "\xcf\xf0\xe8\xe2\xe5\xf2"},
  };
  const std::vector<std::string> expected = pythonConvert(cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    StringBuffer sb;
    sb.appendN(cases[i].input.data(), static_cast<int>(cases[i].input.size()));
    sb.convertEncoding(cases[i].from, cases[i].to);
    EXPECT_EQ(hex(bytesOf(sb)), expected[i]) << i;
  }
}

TEST(StringBufferConvert, ConvertEncodingDoesNothingWithoutPagesOrText) {
  StringBuffer sb("caf\xe9");
  sb.convertEncoding(0, 65001);
  sb.convertEncoding(1252, 0);
  EXPECT_STREQ(sb.getString(), "caf\xe9");
  StringBuffer empty;
  empty.convertEncoding(1252, 1200);
  EXPECT_EQ(empty.getSize(), 0);
}

TEST(StringBufferConvert, AnsiRoads) {
  const int acp = static_cast<int>(GetACP());
  const std::vector<Case> cases = {
      {65001, acp, "Stra\xc3\x9f" "e \xe2\x82\xac"},
      {acp, 65001, "Stra\xdf" "e"},
      {acp, 1200, "abc"},
  };
  const std::vector<std::string> expected = pythonConvert(cases);
  ASSERT_EQ(expected.size(), 3u);

  StringBuffer a(cases[0].input.c_str());
  a.utf8ToAnsi();
  EXPECT_EQ(hex(bytesOf(a)), expected[0]);

  StringBuffer b(cases[1].input.c_str());
  b.ansiToCodePage(65001);
  EXPECT_EQ(hex(bytesOf(b)), expected[1]);

  StringBuffer c(cases[2].input.c_str());
  c.ansiToCodePage(1200);
  EXPECT_EQ(hex(bytesOf(c)), expected[2]);
  EXPECT_EQ(c.getSize(), 6);
}
